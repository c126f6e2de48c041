/*
 * Answers a web view's request path from the files built into the program. The path is decoded,
 * repaired to valid UTF-8 and trimmed, then a few spellings of it are looked up in turn, and the
 * first hit gives the body and content type, with the policy header added for HTML. Lookups share
 * one table, made on first use from the generated array; its entries are views, so file contents
 * are never copied. The policy code hashes scripts from this same table.
 */
#include "app/ui/context/assets.hpp"

#include <algorithm>
#include <vector>

#include "app/ui/context/generated_assets.hpp"
#include "app/ui/context/policy.hpp"

namespace tarnwick::ui::context {

namespace {

// Built once and never changed, so pointers and spans into it stay valid. It keeps the order of
// kAssets, sorted by path, which find_asset's binary search needs.
const std::vector<AssetFile>& table() {
    static const std::vector<AssetFile> files = [] {
        std::vector<AssetFile> out;
        out.reserve(generated::kAssetCount);
        for (std::size_t i = 0; i < generated::kAssetCount; ++i) {
            const auto& a = generated::kAssets[i];
            // The length comes from the two pointers and not from a terminator, so a binary file
            // with zero bytes keeps its full size.
            out.push_back({a.path, std::string_view(a.begin, static_cast<std::size_t>(a.end - a.begin))});
        }
        return out;
    }();
    return files;
}

// Gives -1 for a character that is no hex digit; 'c' and 'C' both give 12.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One pass only: "%2F" becomes 2 * 16 + 15 = 47, a "/", while "%2541" becomes "%41" and stays so.
// A "%" without two hex digits after it is kept as it stands, and "+" is not turned into a space.
std::string percent_decoded(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size()) {
            const int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                // Skips the two digits; the loop's own step skips the "%".
                i += 2;
                continue;
            }
        }
        out.push_back(in[i]);
    }
    return out;
}

// Replaces every byte sequence that is not well-formed UTF-8 by U+FFFD, one
// replacement per maximal bad prefix (as the Unicode standard recommends).
std::string lossy_utf8(std::string_view in) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto b = static_cast<unsigned char>(in[i]);
        std::size_t len = 0;
        // These bounds apply to the second byte only. They are narrowed after E0 and F0 to refuse
        // overlong forms, after ED to refuse surrogates, and after F4 to refuse values above
        // U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (b < 0x80) len = 1;
        else if (b >= 0xC2 && b <= 0xDF) len = 2;
        else if (b == 0xE0) len = 3, lo = 0xA0;
        else if (b >= 0xE1 && b <= 0xEC) len = 3;
        else if (b == 0xED) len = 3, hi = 0x9F;
        else if (b >= 0xEE && b <= 0xEF) len = 3;
        else if (b == 0xF0) len = 4, lo = 0x90;
        else if (b >= 0xF1 && b <= 0xF3) len = 4;
        else if (b == 0xF4) len = 4, hi = 0x8F;
        // No sequence can start with this byte: a stray continuation byte, C0, C1, or F5 and
        // above.
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t good = 1;
        while (good < len && i + good < in.size()) {
            const auto c = static_cast<unsigned char>(in[i + good]);
            const unsigned char min = good == 1 ? lo : 0x80, max = good == 1 ? hi : 0xBF;
            if (c < min || c > max) break;
            ++good;
        }
        if (good == len) out.append(in.substr(i, len));
        else out += kReplacement;
        // Moves past the matching bytes only, so the byte that broke the sequence is looked at
        // again as a possible start. E2 82 41 gives one U+FFFD and then "A".
        i += good;
    }
    return out;
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::span<const AssetFile> asset_files() { return table(); }

// The match is exact and case-sensitive. The search yields the first path not less than the wanted
// one, hence the equality check after it.
const AssetFile* find_asset(std::string_view path) {
    const auto& files = table();
    auto it = std::lower_bound(files.begin(), files.end(), path,
                               [](const AssetFile& f, std::string_view p) { return f.path < p; });
    if (it == files.end() || it->path != path) return nullptr;
    return &*it;
}

std::string_view content_type_for(std::string_view path) {
    if (ends_with(path, ".html")) return "text/html; charset=utf-8";
    if (ends_with(path, ".js") || ends_with(path, ".mjs")) return "text/javascript; charset=utf-8";
    if (ends_with(path, ".css")) return "text/css; charset=utf-8";
    if (ends_with(path, ".svg")) return "image/svg+xml";
    if (ends_with(path, ".png")) return "image/png";
    if (ends_with(path, ".ico")) return "image/x-icon";
    if (ends_with(path, ".woff2")) return "font/woff2";
    if (ends_with(path, ".json")) return "application/json";
    return "application/octet-stream";
}

AssetResponse serve_asset(std::string_view request_path) {
    // Decoding comes first, since it can produce bytes that are not UTF-8, and an encoded slash at
    // either end is then trimmed like a plain one.
    std::string path = lossy_utf8(percent_decoded(request_path));
    if (!path.empty() && path.back() == '/') path.pop_back();
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";
    const AssetFile* found = nullptr;
    // The order decides which file wins: "docs/" tries "/docs", "/docs.html", "/docs/index.html"
    // and last "/index.html".
    for (const std::string& candidate : {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                         std::string("/index.html")}) {
        if ((found = find_asset(candidate))) break;
    }
    AssetResponse out;
    if (!found) return out;
    out.status = 200;
    // Taken from the file found, not from the request, so "/app" answered by "/app.html" goes out
    // as HTML and gets the policy.
    out.content_type = std::string(content_type_for(found->path));
    out.body = found->bytes;
    if (ends_with(found->path, ".html")) out.policy = page_policy();
    return out;
}

}  // namespace tarnwick::ui::context
