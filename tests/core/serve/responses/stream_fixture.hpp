/*
 * Gives a ResponsesReplyStream repeatable ids and a fixed creation time, feeds it chat chunks and
 * turns its output back into events a test can compare. Chunk texts go through run, which joins
 * the output; that text can then be held against golden_bytes or split by events into parsed
 * payloads. The example chunks and the golden frames describe one and the same reply, so a change
 * to either needs the matching change in the other. Each stream has its own id counter and the
 * shared clock is constant, so tests don't affect each other through them.
 */
#pragma once
// Drives a Responses reply stream the way the relay does, with counted ids
// and a fixed clock, and reads its event stream back.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/write.hpp"
#include "core/runtime/clock.hpp"
#include "core/serve/responses/reply.hpp"

namespace responses_test {

namespace rs = strell_core::serve::responses;

// The n-th id the counted source gives: n as 32 hexadecimal digits.
inline std::string counted_id(unsigned n) {
    // The 32 digits and the terminating zero need 33 bytes. The width pads with zeros on the left,
    // so n = 10 gives 31 zeros and then "a".
    char buf[40];
    std::snprintf(buf, sizeof buf, "%032x", n);
    return buf;
}

// Read-only for callers, so no test can move the time another test sees. The 1,700,000,000 seconds
// come back as created_at 1700000000 in the expected replies.
inline const strell_core::runtime::ManualClock& fixed_clock() {
    // Static, so the returned reference stays valid after make_stream has returned its stream.
    static const strell_core::runtime::ManualClock clock(
        strell_core::runtime::Clock::SystemTime(std::chrono::seconds(1'700'000'000)));
    return clock;
}

// With event_stream true the output is a run of events; with false it is one JSON body that comes
// at the end. The name map and model are moved into the summary, so the caller keeps no hold on
// them.
inline std::unique_ptr<rs::ResponsesReplyStream> make_stream(bool event_stream, rs::ToolNameMap names = {},
                                                             std::string model = "gpt-test") {
    // The count lives on the heap because the id source outlives this function. Copies of the
    // lambda share the one count, so a copied source can't give the same id twice. The increment
    // comes first, so the first id ends in 1, not 0.
    auto counter = std::make_shared<unsigned>(0);
    return std::make_unique<rs::ResponsesReplyStream>(rs::RequestToolSummary{std::move(model), std::move(names)},
                                                      event_stream, "resp_test", fixed_clock(),
                                                      [counter] { return counted_id(++*counter); });
}

// One chat chunk as the destination frames it.
inline std::string sse_data(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

// Feeds the pieces and then the end (when `finish`), and gives all output.
// No piece of output is empty.
inline std::string run(rs::ResponsesReplyStream& stream, const std::vector<std::string>& pieces, bool finish = true) {
    // With `finish` false the stream stays open, so a test can look at the output so far and then
    // go on with the same stream.
    std::string all;
    for (const auto& piece : pieces) {
        // Each piece gets an empty string of its own, so what the stream writes for one piece
        // can't mix with earlier output before it is joined.
        std::string out;
        stream.chunk(piece, out);
        all += out;
    }
    // The end is written straight into the collected text, so this relies on end() appending and
    // not replacing.
    if (finish) stream.end(all);
    return all;
}

// The example reply: reasoning in two pieces, message text, a call of the
// function tool get_weather whose arguments come in two pieces, the finish,
// a usage chunk, then [DONE].
inline std::string example_chat_stream() {
    // The keep-alive line is an event-stream comment and has no frame in kGolden. The first
    // chunk's empty content must not open a message: the message item is added only after the
    // reasoning is done. The second arguments piece has no id or name and is tied to its call by
    // index 0 alone. Usage comes after the finish reason, so response.completed has to wait for it
    // to report 12, 7 and 19 tokens. The é and ø check that text beyond ASCII comes through
    // unchanged.
    return ": keep-alive\n\n" +
    sse_data(R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"role":"assistant","content":"","reasoning_content":"Think"},"finish_reason":null}]})") +
    sse_data(R"({"id":"c1","choices":[{"index":0,"delta":{"reasoning_content":"ing."}}]})") +
    sse_data(R"({"id":"c1","choices":[{"index":0,"delta":{"content":"Let me check, café."}}]})") +
    sse_data(R"({"id":"c1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_abc","type":"function","function":{"name":"get_weather","arguments":"{\"city\":"}}]}}]})") +
    sse_data(R"({"id":"c1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"Tromsø\"}"}}]}}]})") +
    sse_data(R"({"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})") +
    sse_data(R"({"id":"c1","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":7,"total_tokens":19,"prompt_tokens_details":{"cached_tokens":4}}})") +
    sse_data("[DONE]");
}

// The key is the tool's name in the chat reply; the entry holds the name the client gets, its
// namespace and whether it is a custom tool. Here the name stays the same, there is no namespace,
// and the call comes out as a plain function_call.
inline rs::ToolNameMap weather_tool() { return {{"get_weather", rs::ToolNameEntry{"get_weather", {}, false}}}; }

// One expected event. The position in kGolden matters: it must match the sequence_number inside
// the payload, from 0 to 20.
struct GoldenFrame {
    // Must equal the `type` in the payload, which events() checks.
    const char* event;
    // Kept as text, so key order and spacing count as well when bytes are compared.
    const char* data;
};

// The example reply as the client must get it, written out by hand: ids
// from the counted source (rs 1, msg 2, fc 3), the response id given.
inline const GoldenFrame kGolden[] = {
    {"response.created", R"({"response":{"id":"resp_test","object":"response","created_at":1700000000,"status":"in_progress","model":"gpt-test","output":[]},"type":"response.created","sequence_number":0})"},
    {"response.in_progress", R"({"response":{"id":"resp_test","object":"response","created_at":1700000000,"status":"in_progress","model":"gpt-test","output":[]},"type":"response.in_progress","sequence_number":1})"},
    {"response.output_item.added", R"({"output_index":0,"item":{"type":"reasoning","id":"rs_00000000000000000000000000000001","summary":[]},"type":"response.output_item.added","sequence_number":2})"},
    {"response.reasoning_summary_part.added", R"({"item_id":"rs_00000000000000000000000000000001","output_index":0,"summary_index":0,"part":{"type":"summary_text","text":""},"type":"response.reasoning_summary_part.added","sequence_number":3})"},
    {"response.reasoning_summary_text.delta", R"({"item_id":"rs_00000000000000000000000000000001","output_index":0,"summary_index":0,"delta":"Think","type":"response.reasoning_summary_text.delta","sequence_number":4})"},
    {"response.reasoning_summary_text.delta", R"({"item_id":"rs_00000000000000000000000000000001","output_index":0,"summary_index":0,"delta":"ing.","type":"response.reasoning_summary_text.delta","sequence_number":5})"},
    {"response.reasoning_summary_text.done", R"({"item_id":"rs_00000000000000000000000000000001","output_index":0,"summary_index":0,"text":"Thinking.","type":"response.reasoning_summary_text.done","sequence_number":6})"},
    {"response.reasoning_summary_part.done", R"({"item_id":"rs_00000000000000000000000000000001","output_index":0,"summary_index":0,"part":{"type":"summary_text","text":"Thinking."},"type":"response.reasoning_summary_part.done","sequence_number":7})"},
    {"response.output_item.done", R"({"output_index":0,"item":{"type":"reasoning","id":"rs_00000000000000000000000000000001","summary":[{"type":"summary_text","text":"Thinking."}]},"type":"response.output_item.done","sequence_number":8})"},
    {"response.output_item.added", R"({"output_index":1,"item":{"type":"message","id":"msg_00000000000000000000000000000002","role":"assistant","status":"in_progress","content":[]},"type":"response.output_item.added","sequence_number":9})"},
    {"response.content_part.added", R"({"item_id":"msg_00000000000000000000000000000002","output_index":1,"content_index":0,"part":{"type":"output_text","text":"","annotations":[]},"type":"response.content_part.added","sequence_number":10})"},
    {"response.output_text.delta", R"({"item_id":"msg_00000000000000000000000000000002","output_index":1,"content_index":0,"delta":"Let me check, café.","type":"response.output_text.delta","sequence_number":11})"},
    {"response.output_text.done", R"({"item_id":"msg_00000000000000000000000000000002","output_index":1,"content_index":0,"text":"Let me check, café.","type":"response.output_text.done","sequence_number":12})"},
    {"response.content_part.done", R"({"item_id":"msg_00000000000000000000000000000002","output_index":1,"content_index":0,"part":{"type":"output_text","text":"Let me check, café.","annotations":[]},"type":"response.content_part.done","sequence_number":13})"},
    {"response.output_item.done", R"({"output_index":1,"item":{"type":"message","id":"msg_00000000000000000000000000000002","role":"assistant","status":"completed","content":[{"type":"output_text","text":"Let me check, café.","annotations":[]}]},"type":"response.output_item.done","sequence_number":14})"},
    {"response.output_item.added", R"({"output_index":2,"item":{"type":"function_call","id":"fc_00000000000000000000000000000003","status":"in_progress","call_id":"call_abc","name":"get_weather","arguments":""},"type":"response.output_item.added","sequence_number":15})"},
    {"response.function_call_arguments.delta", R"({"item_id":"fc_00000000000000000000000000000003","output_index":2,"delta":"{\"city\":","type":"response.function_call_arguments.delta","sequence_number":16})"},
    {"response.function_call_arguments.delta", R"({"item_id":"fc_00000000000000000000000000000003","output_index":2,"delta":"\"Tromsø\"}","type":"response.function_call_arguments.delta","sequence_number":17})"},
    {"response.function_call_arguments.done", R"({"item_id":"fc_00000000000000000000000000000003","output_index":2,"arguments":"{\"city\":\"Tromsø\"}","type":"response.function_call_arguments.done","sequence_number":18})"},
    {"response.output_item.done", R"({"output_index":2,"item":{"type":"function_call","id":"fc_00000000000000000000000000000003","status":"completed","call_id":"call_abc","name":"get_weather","arguments":"{\"city\":\"Tromsø\"}"},"type":"response.output_item.done","sequence_number":19})"},
    {"response.completed", R"({"response":{"id":"resp_test","object":"response","created_at":1700000000,"status":"completed","model":"gpt-test","output":[)"
                           R"({"type":"reasoning","id":"rs_00000000000000000000000000000001","summary":[{"type":"summary_text","text":"Thinking."}]},)"
                           R"({"type":"message","id":"msg_00000000000000000000000000000002","role":"assistant","status":"completed","content":[{"type":"output_text","text":"Let me check, café.","annotations":[]}]},)"
                           R"({"type":"function_call","id":"fc_00000000000000000000000000000003","status":"completed","call_id":"call_abc","name":"get_weather","arguments":"{\"city\":\"Tromsø\"}"}],)"
                           R"("usage":{"input_tokens":12,"input_tokens_details":{"cached_tokens":4},"output_tokens":7,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":19}},"type":"response.completed","sequence_number":20})"},
};

inline std::string golden_bytes() {
    std::string bytes;
    // The first part has to be a std::string, since two character pointers can't be added. The
    // blank line after each frame is the end mark that events() looks for.
    for (const auto& frame : kGolden) bytes += std::string("event: ") + frame.event + "\ndata: " + frame.data + "\n\n";
    return bytes;
}

// Owns its name and parsed payload, so it can outlive the bytes it was read from.
struct Event {
    std::string type;
    boost::json::value data;
};

// Splits an event stream into its events; checks the framing, that each
// payload's `type` is its event name, and that sequence numbers run 0, 1, 2...
inline std::vector<Event> events(std::string_view bytes) {
    // Failures here are recorded without stopping the test, so the caller still gets the events
    // that could be read.
    std::vector<Event> list;
    while (!bytes.empty()) {
        // A JSON string writes a line break as an escape, so a blank line can only end a frame.
        // For "event: a\ndata: {}\n\n" this finds 17, and 19 bytes are taken off, which leaves
        // nothing.
        auto frame_end = bytes.find("\n\n");
        // Has to leave the loop: npos + 2 wraps round to 1, and the code below would go on one
        // byte at a time.
        if (frame_end == std::string_view::npos) {
            ADD_FAILURE() << "unterminated frame: " << bytes;
            break;
        }
        std::string_view frame = bytes.substr(0, frame_end);
        // Done before the frame is checked, so that `continue` on a bad frame still moves forward.
        bytes.remove_prefix(frame_end + 2);
        auto line_end = frame.find('\n');
        std::string_view name = frame.substr(0, line_end);
        // A frame with one line gets an empty payload and fails the prefix check. Without this
        // case npos + 1 would wrap to 0 and the whole frame would count as payload.
        std::string_view payload = line_end == std::string_view::npos ? "" : frame.substr(line_end + 1);
        if (!name.starts_with("event: ") || !payload.starts_with("data: ")) {
            ADD_FAILURE() << "bad frame: " << frame;
            continue;
        }
        // 7 and 6 are the lengths of "event: " and "data: ". A payload that isn't JSON makes parse
        // throw, which fails the test.
        Event e{std::string(name.substr(7)), boost::json::parse(payload.substr(6))};
        const auto* type = e.data.as_object().if_contains("type");
        EXPECT_TRUE(type && type->is_string() && type->get_string() == e.type) << e.type;
        // The size before the push is the number this event must have: 0 for the first. A frame
        // skipped above leaves the size one short, so later events are reported too.
        EXPECT_EQ(e.data.at("sequence_number").to_number<std::uint64_t>(), list.size()) << e.type;
        list.push_back(std::move(e));
    }
    return list;
}

// Lets a test compare the order of events without spelling out their payloads.
inline std::vector<std::string> types(const std::vector<Event>& list) {
    std::vector<std::string> names;
    for (const auto& e : list) names.push_back(e.type);
    return names;
}

}  // namespace responses_test
