/*
 * Cuts a recorded event stream into named JSON frames, then walks them once in order and collects
 * what is wrong as text instead of stopping at the first fault. split_frames does the cutting and
 * parsing; check_stream_shape calls it first and then keeps the state of the walk: whether the
 * message has started or ended, which block is open and of what kind, and the tool input gathered
 * so far. Both add to the same list, so framing problems stand before event problems. Event
 * numbers in the messages count the frames that parsed, not the ones dropped on the way.
 */
#pragma once
// Reads an Anthropic Messages event stream and checks every event against
// the streaming event schema, as a client's stream reader relies on it: each
// frame is "event: NAME\ndata: JSON\n\n" with NAME equal to the object's
// type; message_start comes first and once; content blocks are numbered from
// 0 without gaps, at most one is open, deltas go only to the open block and
// are of its kind; a tool_use block's input pieces join to one JSON value;
// the stream ends with message_delta then message_stop, or with one error
// event. Gives the problems found, empty when the stream is sound.

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace anthropic_test {

// The name is kept as it stood on the event line, apart from the type inside the data, so that the
// two can be compared later.
struct Frame {
    std::string name;
    boost::json::value data;
};

// The frames of a stream; a problem for bytes that are not whole frames.
inline std::vector<Frame> split_frames(std::string_view stream, std::vector<std::string>& problems) {
    std::vector<Frame> frames;
    while (!stream.empty()) {
        const auto end = stream.find("\n\n");
        if (end == std::string_view::npos) {
            // With no blank line left nothing more can be cut off, so the rest is reported in one
            // piece and the loop must end here; stream would otherwise stay non-empty for ever.
            problems.push_back("bytes after the last frame: " + std::string(stream));
            break;
        }
        const std::string_view frame = stream.substr(0, end);
        // Done before the checks below, so that their continue moves on to the next frame. The
        // frame view stays valid, since it points at the bytes and not at stream.
        stream.remove_prefix(end + 2);
        const auto nl = frame.find('\n');
        if (!frame.starts_with("event: ") || nl == std::string_view::npos ||
            !frame.substr(nl + 1).starts_with("data: ")) {
            problems.push_back("not an event frame: " + std::string(frame));
            continue;
        }
        boost::system::error_code ec;
        // The JSON starts after the newline and the six characters of "data: ", hence nl + 7. For
        // "event: ping\ndata: {}" nl is 11, the name is the 4 characters from 7, and the JSON
        // begins at 18. The error code makes bad JSON a reported problem instead of an exception.
        auto data = boost::json::parse(frame.substr(nl + 7), ec);
        if (ec) {
            problems.push_back("data is not JSON: " + std::string(frame));
            continue;
        }
        frames.push_back({std::string(frame.substr(7, nl - 7)), std::move(data)});
    }
    return frames;
}

inline std::vector<std::string> check_stream_shape(std::string_view stream) {
    namespace js = boost::json;
    std::vector<std::string> problems;
    const auto frames = split_frames(stream, problems);
    auto fail = [&](std::size_t i, const std::string& what) {
        problems.push_back("event " + std::to_string(i) + ": " + what);
    };
    auto is_text = [](const js::object& o, std::string_view k) { return o.contains(k) && o.at(k).is_string(); };
    // Boost.JSON parses a whole number as int64 when it fits and as uint64 above that, so both
    // kinds are taken. A negative number fails, and so does 1.0, which parses as a double.
    auto is_count = [](const js::object& o, std::string_view k) {
        return o.contains(k) && (o.at(k).is_uint64() || (o.at(k).is_int64() && o.at(k).as_int64() >= 0));
    };
    auto usage_ok = [&](const js::object& o) {
        const js::object* u = o.contains("usage") ? o.at("usage").if_object() : nullptr;
        return u && is_count(*u, "output_tokens");
    };

    bool started = false, delta_seen = false, stopped = false, errored = false;
    // Holds the index of the open block, empty between blocks; next is the index that the
    // following block has to carry.
    std::optional<std::uint64_t> open;
    std::string open_kind, input_json;
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const js::object* o = frames[i].data.if_object();
        if (!o || !is_text(*o, "type")) {
            fail(i, "not an object with a type");
            continue;
        }
        const std::string type(o->at("type").as_string());
        // A wrong name is reported, but the checks go on by the type in the data.
        if (type != frames[i].name) fail(i, "event name " + frames[i].name + " is not the type " + type);
        if (stopped || errored) fail(i, "after the end of the stream");
        // Handled before the started check, so an error may come even before message_start. It
        // also stands in for message_stop at the end of the stream.
        if (type == "error") {
            const js::object* e = o->contains("error") ? o->at("error").if_object() : nullptr;
            if (!e || !is_text(*e, "type") || !is_text(*e, "message")) fail(i, "error without type and message");
            errored = true;
            continue;
        }
        if (type == "ping") continue;
        if (type == "message_start") {
            if (started) fail(i, "second message_start");
            started = true;
            const js::object* m = o->contains("message") ? o->at("message").if_object() : nullptr;
            if (!m || !is_text(*m, "id") || !is_text(*m, "model") || m->at("type") != "message" ||
                m->at("role") != "assistant" || !m->contains("content") || !m->at("content").is_array() ||
                !usage_ok(*m) || !is_count(m->at("usage").as_object(), "input_tokens"))
                fail(i, "message_start without a whole message");
            continue;
        }
        if (!started) fail(i, type + " before message_start");
        if (type == "content_block_start") {
            if (open) fail(i, "block started while another is open");
            // is_count comes first, so the conversion sees a whole number that is not negative.
            if (!is_count(*o, "index") || o->at("index").to_number<std::uint64_t>() != next)
                fail(i, "block index out of order");
            const js::object* b = o->contains("content_block") ? o->at("content_block").if_object() : nullptr;
            if (!b || !is_text(*b, "type")) {
                fail(i, "block without a type");
                continue;
            }
            open_kind = std::string(b->at("type").as_string());
            if (open_kind == "text") {
                if (!is_text(*b, "text")) fail(i, "text block without text");
            } else if (open_kind == "tool_use") {
                if (!is_text(*b, "id") || b->at("id").as_string().empty() || !is_text(*b, "name") ||
                    !b->contains("input") || !b->at("input").is_object())
                    fail(i, "tool_use block without id, name and input");
                input_json.clear();
            } else {
                fail(i, "unknown block type " + open_kind);
            }
            // Counts by position, whatever index the event gave. With blocks numbered 0 and 2, the
            // second is reported, open becomes 1, and deltas sent to 2 are reported as well.
            open = next++;
        } else if (type == "content_block_delta") {
            if (!open || !is_count(*o, "index") || o->at("index").to_number<std::uint64_t>() != *open) {
                fail(i, "delta for a block that is not open");
                continue;
            }
            const js::object* d = o->contains("delta") ? o->at("delta").if_object() : nullptr;
            const std::string_view dt = d && is_text(*d, "type") ? std::string_view(d->at("type").as_string()) : "";
            if (open_kind == "text" && !(dt == "text_delta" && is_text(*d, "text")))
                fail(i, "text block given a delta that is not text_delta");
            if (open_kind == "tool_use") {
                if (!(dt == "input_json_delta" && is_text(*d, "partial_json")))
                    fail(i, "tool_use block given a delta that is not input_json_delta");
                else
                    input_json += d->at("partial_json").as_string();
            }
        } else if (type == "content_block_stop") {
            if (!open || !is_count(*o, "index") || o->at("index").to_number<std::uint64_t>() != *open)
                fail(i, "stop for a block that is not open");
            // Pieces may break anywhere, such as {"a": and then 1}, so they are parsed only once
            // joined, at the stop. A tool block without input pieces passes.
            if (open_kind == "tool_use" && !input_json.empty()) {
                boost::system::error_code ec;
                (void)boost::json::parse(input_json, ec);
                if (ec) fail(i, "tool input pieces do not join to JSON: " + input_json);
            }
            open.reset();
        } else if (type == "message_delta") {
            if (open) fail(i, "message_delta while a block is open");
            const js::object* d = o->contains("delta") ? o->at("delta").if_object() : nullptr;
            // stop_sequence need only be present, as it is null when no stop sequence ended the
            // message. The usage is looked for on the event itself, not inside its delta.
            if (!d || !is_text(*d, "stop_reason") || !d->contains("stop_sequence") || !usage_ok(*o))
                fail(i, "message_delta without stop_reason, stop_sequence and usage");
            delta_seen = true;
        } else if (type == "message_stop") {
            if (!delta_seen) fail(i, "message_stop without message_delta");
            stopped = true;
        } else {
            fail(i, "unknown event type " + type);
        }
    }
    // An empty stream ends up here too, so it is never taken as sound.
    if (!stopped && !errored) problems.push_back("the stream has neither message_stop nor error at its end");
    return problems;
}

}  // namespace anthropic_test
