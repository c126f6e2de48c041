// A streamed chat reply as the Responses event stream, byte for byte, however
// the destination's bytes are cut into pieces.

#include <gtest/gtest.h>

#include "tests/core/serve/responses/stream_fixture.hpp"

namespace {

using namespace responses_test;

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
