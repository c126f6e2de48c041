/*
 * Shortens long tool outputs in a request by rules tried in a fixed order: diff, search matches,
 * many lines, many bytes. The first rule that fits decides, and it may decline; compact_text then
 * takes the result only when it is shorter than the input. compact_messages walks the JSON to the
 * strings that hold tool output and edits them in place. maybe_compact_request runs that on a copy
 * and hands it back only when the whole serialized body is smaller too.
 */
#include "core/serve/compact.hpp"

#include <string_view>
#include <vector>

#include "core/json/write.hpp"
#include "core/base/text.hpp"

namespace strell_core::serve {

namespace bjson = boost::json;

namespace {

constexpr std::size_t kUntouchedBytes = 1024;
constexpr std::size_t kKeptHunks = 15;
constexpr std::size_t kKeptMatches = 30;
constexpr std::size_t kHeadLines = 30;
constexpr std::size_t kTailLines = 15;
// 30 head lines, a marker and 15 tail lines make 46, so from 47 lines on the result has fewer
// lines than the input.
constexpr std::size_t kLinesFrom = 47;
constexpr std::size_t kBytesAbove = 2000;
constexpr std::size_t kHeadBytes = 1500;
constexpr std::size_t kTailBytes = 500;

// Lines without their ends; a final line feed starts no further line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A carriage return goes only with the line feed after it; one that ends an unterminated
        // last line stays as text.
        if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// The range stops before `to`, which must not pass lines.size(). Kept lines are joined by plain
// line feeds, even where the text had CRLF.
std::string join(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out.push_back('\n');
        out.append(lines[i]);
    }
    return out;
}

bool is_hunk(std::string_view line) { return line.size() > 2 && line.starts_with("@@ "); }

// Wants a non-empty start, then digits alone between the first two colons: a.cpp:12:x passes,
// while :12:x, a.cpp::x and a.cpp:1b:x don't.
bool is_match_line(std::string_view line) {
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos || first == 0) return false;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos || second == first + 1) return false;
    for (std::size_t i = first + 1; i < second; ++i)
        if (line[i] < '0' || line[i] > '9') return false;
    return true;
}

bool is_blank(std::string_view line) {
    for (char c : line)
        if (!text::is_ascii_space(c)) return false;
    return true;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

std::optional<std::string> compacted(std::string_view text) {
    if (text.size() <= kUntouchedBytes) return std::nullopt;
    const std::vector<std::string_view> lines = lines_of(text);
    bool hunk = false, minus = false, plus = false;
    for (std::string_view l : lines) {
        hunk = hunk || is_hunk(l);
        minus = minus || (l.size() > 3 && l.starts_with("--- "));
        plus = plus || l.starts_with("+++ ");
    }
    // A diff is settled inside this branch: with 15 hunks or fewer it stays whole, and the rules
    // below don't get to cut it, however long it is.
    if (hunk && (text.find("diff --git") != std::string_view::npos || (minus && plus))) {
        std::size_t total = 0, cut = lines.size();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (!is_hunk(lines[i])) continue;
            // The cut falls at the 16th hunk, but counting runs on because the marker names the
            // total: 20 hunks give "5 of 20".
            if (++total == kKeptHunks + 1) cut = i;
        }
        if (total <= kKeptHunks) return std::nullopt;
        return join(lines, 0, cut) + "\n... [" + std::to_string(total - kKeptHunks) + " of " + std::to_string(total) +
               " hunks omitted] ...";
    }
    std::size_t non_blank = 0;
    std::vector<std::string_view> matches;
    for (std::string_view l : lines) {
        non_blank += !is_blank(l);
        if (is_match_line(l)) matches.push_back(l);
    }
    // At least 60% of the non-blank lines must match: 6 of 10 pass (30 >= 30), 5 of 10 don't (25 <
    // 30). Without the first test, a text of blank lines alone would pass as 0 >= 0 and miss the
    // rules below.
    if (non_blank > 0 && 5 * matches.size() >= 3 * non_blank) {
        if (matches.size() <= kKeptMatches) return std::nullopt;
        return join(matches, 0, kKeptMatches) + "\n... [" + std::to_string(matches.size() - kKeptMatches) +
               " more matches omitted] ...";
    }
    if (lines.size() >= kLinesFrom) {
        return join(lines, 0, kHeadLines) + "\n... [" + std::to_string(lines.size() - kHeadLines - kTailLines) +
               " lines omitted] ...\n" + join(lines, lines.size() - kTailLines, lines.size());
    }
    if (text.size() > kBytesAbove) {
        // Both cuts step off UTF-8 continuation bytes, the head backwards and the tail forwards,
        // so a character on a cut is left out whole rather than split.
        std::size_t head = kHeadBytes;
        while (head > 0 && is_continuation(static_cast<unsigned char>(text[head]))) --head;
        std::size_t tail = text.size() - kTailBytes;
        while (tail < text.size() && is_continuation(static_cast<unsigned char>(text[tail]))) ++tail;
        return std::string(text.substr(0, head)) + "\n... [" + std::to_string(tail - head) + " bytes omitted] ...\n" +
               std::string(text.substr(tail));
    }
    return std::nullopt;
}

bool compact_string(bjson::value& v) {
    bjson::string* s = v.if_string();
    if (!s) return false;
    std::string text(*s);
    if (!compact_text(text)) return false;
    *s = text;
    return true;
}

// The `text` of each "text" part of a list.
bool compact_text_parts(bjson::array& parts) {
    bool changed = false;
    for (bjson::value& part : parts) {
        bjson::object* o = part.if_object();
        if (!o) continue;
        const bjson::value* type = o->if_contains("type");
        if (!type || !type->is_string() || type->get_string() != "text") continue;
        // The call stands before `|| changed`, since the other order would skip the remaining
        // parts once one had changed.
        if (bjson::value* t = o->if_contains("text")) changed = compact_string(*t) || changed;
    }
    return changed;
}

}  // namespace

bool compact_text(std::string& text) {
    auto result = compacted(text);
    // A marker can cost more than it saves: 2001 ASCII bytes on one line would lose 1 byte and
    // gain a 27-byte marker, so they stay as they are.
    if (!result || result->size() >= text.size()) return false;
    text = std::move(*result);
    return true;
}

bool compact_messages(bjson::value& body) {
    bjson::object* top = body.if_object();
    bjson::value* messages = top ? top->if_contains("messages") : nullptr;
    if (!messages || !messages->is_array()) return false;
    bool changed = false;
    for (bjson::value& m : messages->get_array()) {
        bjson::object* message = m.if_object();
        if (!message) continue;
        const bjson::value* role = message->if_contains("role");
        const bool tool_role = role && role->is_string() && role->get_string() == "tool";
        bjson::value* content = message->if_contains("content");
        if (!content) continue;
        if (content->is_string()) {
            // Plain string content is tool output only under the "tool" role; other roles' strings
            // stay as sent.
            if (tool_role) changed = compact_string(*content) || changed;
            continue;
        }
        bjson::array* parts = content->if_array();
        if (!parts) continue;
        for (bjson::value& part : *parts) {
            bjson::object* p = part.if_object();
            if (!p) continue;
            const bjson::value* type = p->if_contains("type");
            if (!type || !type->is_string() || type->get_string() != "tool_result") continue;
            bjson::value* inner = p->if_contains("content");
            if (!inner) continue;
            if (inner->is_string()) changed = compact_string(*inner) || changed;
            else if (bjson::array* list = inner->if_array()) changed = compact_text_parts(*list) || changed;
        }
        // Parts of type "tool_result", handled above under whatever role, are passed over here, so
        // no text is cut twice.
        if (tool_role) changed = compact_text_parts(*parts) || changed;
    }
    return changed;
}

std::optional<std::pair<std::string, bjson::value>> maybe_compact_request(const bjson::value& body,
                                                                        std::size_t body_len) {
    bjson::value copy = body;
    if (!compact_messages(copy)) return std::nullopt;
    std::string bytes = strell_core::json::to_text(copy);
    // Shorter strings alone don't suffice: the body is written anew, and its length may differ
    // from body_len for other reasons, so the totals are compared.
    if (bytes.size() >= body_len) return std::nullopt;
    return std::make_pair(std::move(bytes), std::move(copy));
}

}  // namespace strell_core::serve
