/*
 * Builds the Content-Security-Policy header from a fixed list of directives and the SHA-256 hashes
 * of the built-in scripts. The header asks for the hashes, which in turn read the asset table;
 * each result is made on first use and kept, so later calls return the same object. Reading the
 * table must not call back into this code, or a static would wait on its own initialisation.
 */
#include "app/ui/context/policy.hpp"

#include <algorithm>

#include "app/ui/context/assets.hpp"
#include "core/base/sha256.hpp"

namespace tarnwick::ui::context {

namespace {

// Standard padded base64. A 32-byte digest gives ten full groups and two bytes over, so 44
// characters ending in one "=".
std::string base64(const strell_core::sha256::Digest& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> shift) & 63]);
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        // With one byte left there is no bytes[i + 1] to read, so zero bits fill its place and two
        // "=" end the text.
        const unsigned n = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// The size test also keeps substr from starting before the path's beginning.
bool is_script(std::string_view path) {
    return path.size() > 3 && path.substr(path.size() - 3) == ".js";
}

}  // namespace

const std::vector<Directive>& policy_directives() {
    static const std::vector<Directive> directives{
        {"base-uri", "'none'"},      {"connect-src", "'none'"}, {"default-src", "'self'"}, {"font-src", "'self'"},
        {"form-action", "'none'"},   {"frame-src", "'none'"},   {"img-src", "'self' data:"},
        {"object-src", "'none'"},    {"script-src", "'self'"},  {"style-src", "'self'"},
    };
    return directives;
}

const std::vector<std::string>& script_hashes() {
    static const std::vector<std::string> hashes = [] {
        std::vector<std::string> out;
        for (const AssetFile& file : asset_files()) {
            if (!is_script(file.path)) continue;
            strell_core::sha256::Sha256 h;
            h.update(file.bytes);
            out.push_back("'sha256-" + base64(h.finish()) + "'");
        }
        // Sorting by text makes the header independent of the scripts' names and table order.
        std::sort(out.begin(), out.end());
        return out;
    }();
    return hashes;
}

const std::string& page_policy() {
    static const std::string header = [] {
        std::string out;
        for (const auto& [name, sources] : policy_directives()) {
            if (!out.empty()) out += "; ";
            out.append(name).append(" ").append(sources);
            // The hashes must follow before the next "; ", or they would belong to another
            // directive: "script-src 'self' 'sha256-...'; style-src 'self'".
            if (name == "script-src")
                for (const auto& hash : script_hashes()) out += " " + hash;
        }
        return out;
    }();
    return header;
}

}  // namespace tarnwick::ui::context
