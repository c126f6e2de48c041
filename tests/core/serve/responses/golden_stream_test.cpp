// A streamed chat reply as the Responses event stream, byte for byte, however
// the destination's bytes are cut into pieces.

#include <gtest/gtest.h>

#include "tests/core/serve/responses/stream_fixture.hpp"

namespace {

using namespace responses_test;

struct Frame {
    const char* event;
    const char* data;
};

// Written out by hand: ids from the counted source (rs 1, msg 2, fc 3).
const Frame kGolden[] = {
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

std::string golden_bytes() {
    std::string bytes;
    for (const auto& frame : kGolden) bytes += std::string("event: ") + frame.event + "\ndata: " + frame.data + "\n\n";
    return bytes;
}

std::vector<std::string> cut_every(const std::string& bytes, std::size_t size) {
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < bytes.size(); at += size) pieces.push_back(bytes.substr(at, size));
    return pieces;
}

// The same stream with CRLF line ends and no blank after "data:".
std::string crlf_without_blanks(const std::string& bytes) {
    std::string changed;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes.compare(i, 6, "data: ") == 0) {
            changed += "data:";
            i += 5;
            continue;
        }
        if (bytes[i] == '\n') changed += '\r';
        changed += bytes[i];
    }
    return changed;
}

TEST(ResponsesGoldenStream, EveryCutGivesTheSameEvents) {
    const std::string golden = golden_bytes();
    ASSERT_EQ(events(golden).size(), 21u);
    for (const std::string& stream : {example_chat_stream(), crlf_without_blanks(example_chat_stream())}) {
        for (std::size_t size : {stream.size(), std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                                 std::size_t{64}}) {
            SCOPED_TRACE("pieces of " + std::to_string(size) + " bytes");
            auto reply = make_stream(true, weather_tool());
            EXPECT_EQ(run(*reply, cut_every(stream, size)), golden);
        }
    }
}

TEST(ResponsesGoldenStream, EventsGoOutAsTheirChunksArrive) {
    // The opening events come with the first chunk, not before; a piece that
    // completes no line produces nothing; the finish waits for [DONE].
    auto reply = make_stream(true, weather_tool());
    std::string out;
    reply->chunk("data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]", out);
    EXPECT_EQ(out, "");
    reply->chunk("}\n\n", out);
    EXPECT_EQ(types(events(out)), (std::vector<std::string>{"response.created", "response.in_progress"}));
    std::string more;
    reply->chunk(": comment\n\nevent: ignored\n\n", more);
    EXPECT_EQ(more, "");
    reply->chunk("data: not json\n\n", more);
    EXPECT_EQ(more, "");
}

TEST(ResponsesGoldenStream, NothingIsReadAfterTheFinish) {
    auto reply = make_stream(true);
    std::string out;
    reply->chunk(sse_data(R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})") + sse_data("[DONE]  ") +
                     sse_data(R"({"choices":[{"delta":{"content":"late"}}]})"),
                 out);
    auto list = events(out);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.back().type, "response.completed");
    std::string after;
    reply->chunk(sse_data(R"({"choices":[{"delta":{"content":"later"}}]})"), after);
    reply->end(after);
    reply->error(after);
    EXPECT_EQ(after, "");
}

}  // namespace
