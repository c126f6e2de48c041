/*
 * Transforms a streamed reply whose pieces may break anywhere, even inside a line or a delimiter.
 * Both classes append incoming bytes to held text, pass on everything up to the last complete line
 * or event, and keep the rest for the next call. Complete text then goes through a stateless scan
 * or, for tool calls, through slots kept for the whole stream. The end call must come last, since
 * it releases what is still held. Text that needs no change goes out byte for byte.
 */
#include "core/serve/openai_chat.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "core/json/write.hpp"
#include "core/serve/errors.hpp"
#include "core/serve/extra_content.hpp"
#include "core/base/text.hpp"

namespace strell_core::serve {

namespace bjson = boost::json;

namespace {

constexpr std::string_view kToolCallsWord = "tool_calls";  // a member name, between quotes


// Reads an integer of zero or more whether the JSON value is stored signed or unsigned. Negative
// numbers, fractions, strings and a missing member all give none, so callers treat such an index
// as not given.
std::optional<std::uint64_t> non_negative(const bjson::value* v) {
    if (!v) return std::nullopt;
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return std::nullopt;
}

// Handles one tool call of a choice; true when it was given an index.
bool number_tool_call(bjson::object& call, ToolCallSlots& slots) {
    std::optional<std::string_view> id;
    if (const bjson::value* v = call.if_contains("id"); v && v->is_string() && !v->get_string().empty())
        id = v->get_string();
    // Done before any return below, so the extra content is remembered also for calls that already
    // carry an index.
    if (id) {
        if (const bjson::value* extra = call.if_contains("extra_content"))
            remember_tool_call_extra_content(*id, *extra);
    }
    // An index from upstream is kept, and its id is noted in that slot so that a later piece with
    // the same id but no index gets the same number. A piece without an id leaves the slot's id
    // alone.
    if (auto given = non_negative(call.if_contains("index"))) {
        // Bounds the resize below, which would otherwise grow to whatever number the stream names.
        if (*given >= kToolCallSlotLimit) return false;
        if (slots.size() < *given + 1) slots.resize(*given + 1);
        if (id) slots[*given] = std::string(*id);
        return false;
    }
    std::size_t index = 0;
    // A piece with neither id nor index is taken to continue the call in the last slot; the first
    // such piece of a choice opens slot 0.
    if (!id) {
        if (slots.empty()) slots.emplace_back();
        index = slots.size() - 1;
    } else {
        // With slots "a" and "b", id "b" gets index 1 and a new id "c" gets index 2. Once 1024
        // slots are in use, a new id is left without an index.
        std::size_t i = 0;
        while (i < slots.size() && slots[i] != *id) ++i;
        if (i == slots.size()) {
            if (slots.size() >= kToolCallSlotLimit) return false;
            slots.emplace_back(*id);
        }
        index = i;
    }
    call["index"] = static_cast<std::uint64_t>(index);  // keeps the member's place when it exists
    return true;
}

}  // namespace

std::optional<std::string> rewrite_tool_call_line(ToolCallSlotMap& slots, std::string_view line) {
    // 17 is the least that can matter: five characters of "data:" and twelve of "tool_calls" with
    // its quotes.
    if (line.size() < 17 || !line.starts_with("data:")) return std::nullopt;
    std::string_view rest = line.substr(5);
    if (!text::contains_quoted(rest, kToolCallsWord)) return std::nullopt;
    std::string_view ending;
    // Trimming before the parse drops the line ending, so it is noted here and put back after the
    // rewritten JSON. A last line without one stays without one.
    if (line.ends_with("\r\n")) ending = "\r\n";
    else if (line.ends_with("\n")) ending = "\n";
    boost::system::error_code ec;
    bjson::value v = bjson::parse(text::trim_ascii_space(rest), ec);
    if (ec || !v.is_object()) return std::nullopt;
    bjson::value* choices = v.get_object().if_contains("choices");
    if (!choices || !choices->is_array()) return std::nullopt;
    bool changed = false;
    std::uint64_t position = 0;
    for (bjson::value& choice : choices->get_array()) {
        // Counted before the checks that skip a choice, so the position used in place of a missing
        // index is the true place in the array.
        const std::uint64_t at = position++;
        bjson::object* co = choice.if_object();
        if (!co) continue;
        const std::uint64_t index = non_negative(co->if_contains("index")).value_or(at);
        bjson::value* delta = co->if_contains("delta");
        bjson::value* calls = delta && delta->is_object() ? delta->get_object().if_contains("tool_calls") : nullptr;
        if (!calls || !calls->is_array()) continue;
        ToolCallSlots& choice_slots = slots[index];
        // The call stands left of the || so that it runs for each tool call, even after an earlier
        // one has set the flag.
        for (bjson::value& call : calls->get_array())
            if (bjson::object* o = call.if_object()) changed = number_tool_call(*o, choice_slots) || changed;
    }
    if (!changed) return std::nullopt;
    std::string out = "data: ";
    out.append(strell_core::json::to_text(v));
    out.append(ending);
    return out;
}

void ChatChunkRewriter::pass_lines(std::string_view lines, std::string& out) {
    // One search over the whole block spares the split into lines when no line can need a rewrite.
    if (!text::contains_quoted(lines, kToolCallsWord)) {
        out.append(lines);
        return;
    }
    while (!lines.empty()) {
        const std::size_t nl = lines.find('\n');
        const std::string_view line = lines.substr(0, nl == std::string_view::npos ? lines.size() : nl + 1);
        if (auto rewritten = rewrite_tool_call_line(slots_, line)) out.append(*rewritten);
        else out.append(line);
        lines.remove_prefix(line.size());
    }
}

void ChatChunkRewriter::chunk(std::string_view in, std::string& out) {
    if (held_.empty()) {
        // The usual case: whole lines in one piece pass without a copy here.
        const std::size_t last = in.rfind('\n');
        if (last == std::string_view::npos) {
            held_.assign(in);
        } else {
            pass_lines(in.substr(0, last + 1), out);
            held_.assign(in.substr(last + 1));
        }
    } else {
        // Held text is an unfinished line and has no newline in it, so the last newline found here
        // came with the new bytes.
        held_.append(in);
        const std::size_t last = held_.rfind('\n');
        if (last != std::string::npos) {
            pass_lines(std::string_view(held_).substr(0, last + 1), out);
            held_.erase(0, last + 1);
        }
    }
    // Caps memory for a line that never ends: past the limit the held bytes go out as they are.
    if (held_.size() > kRewriterHoldLimit) {
        out.append(held_);
        held_.clear();
    }
}

void ChatChunkRewriter::end(std::string& out) {
    if (held_.empty()) return;
    // The last line may lack its newline and still be a complete data line, so it gets the same
    // rewrite.
    if (auto rewritten = rewrite_tool_call_line(slots_, held_)) out.append(*rewritten);
    else out.append(held_);
    held_.clear();
}

std::string normalise_error_events(std::string_view chunk) {
    // Text without an error event, or that isn't valid UTF-8, is returned unchanged and unparsed.
    if (!text::contains(chunk, "event: error") || !text::is_valid_utf8(chunk)) return std::string(chunk);
    std::string out;
    out.reserve(chunk.size());
    bool after_error = false;
    bool changed = false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = chunk.find('\n', start);
        const std::string_view piece = chunk.substr(start, nl == std::string_view::npos ? std::string_view::npos
                                                                                          : nl - start);
        bool replaced = false;
        if (after_error && piece.size() >= 5 && piece.starts_with("data:")) {
            boost::system::error_code ec;
            bjson::value v = bjson::parse(piece.substr(5), ec);
            if (!ec) {
                // When no reworded body comes back, or the data isn't JSON, the line is copied as
                // it came.
                if (auto body = anthropic_error_from_upstream(500, v)) {
                    out.append("data: ");
                    out.append(strell_core::json::to_text(*body));
                    replaced = changed = true;
                }
            }
        }
        if (!replaced) out.append(piece);
        // Set anew for each line, so only the line directly after "event: error" is looked at.
        after_error = piece == "event: error";
        if (nl == std::string_view::npos) break;
        out.push_back('\n');
        start = nl + 1;
    }
    if (!changed) return std::string(chunk);
    return out;
}

namespace {

// Just after the later of the last "\n\n" and the last "\r\n\r\n" at or after `from`.
std::size_t event_cut(std::string_view s, std::size_t from) {
    // Zero means no event is complete yet. Otherwise the cut lies after the whole delimiter, two
    // bytes for "\n\n" and four for "\r\n\r\n".
    std::size_t cut = 0;
    const std::size_t lf = s.rfind("\n\n");
    if (lf != std::string_view::npos && lf >= from) cut = lf + 2;
    const std::size_t crlf = s.rfind("\r\n\r\n");
    if (crlf != std::string_view::npos && crlf >= from) cut = std::max(cut, crlf + 4);
    return cut;
}

void append_events(std::string_view events, std::string& out) {
    if (text::contains(events, "event: error")) out.append(normalise_error_events(events));
    else out.append(events);
}

}  // namespace

void KeepAliveRelay::chunk(std::string_view in, std::string& out) {
    // A delimiter is at most four bytes, so up to three of them may already be held. With five
    // bytes held that end in "\r\n\r", the search starts at 2, and a following "\n" completes the
    // delimiter there and gives a cut of 6.
    const std::size_t from = held_.size() < 3 ? 0 : held_.size() - 3;
    if (held_.empty()) {
        const std::size_t cut = event_cut(in, 0);
        append_events(in.substr(0, cut), out);
        held_.assign(in.substr(cut));
    } else {
        held_.append(in);
        const std::size_t cut = event_cut(held_, from);
        if (cut > 0) {
            append_events(std::string_view(held_).substr(0, cut), out);
            held_.erase(0, cut);
        }
    }
    // An event over the limit is let go in parts. The last three bytes stay back, so a delimiter
    // split at this point is still recognised when the rest arrives.
    if (held_.size() > kKeepAliveHoldLimit) {
        out.append(held_, 0, held_.size() - 3);
        held_.erase(0, held_.size() - 3);
    }
}

void KeepAliveRelay::end(std::string& out) {
    if (held_.empty()) return;
    append_events(held_, out);
    held_.clear();
}

void KeepAliveRelay::idle(std::string& out) {
    // A ping put in while part of an event is held could land in the middle of that event, after a
    // part already let go.
    if (held_.empty()) out.append(kPingEvent);
}

}  // namespace strell_core::serve
