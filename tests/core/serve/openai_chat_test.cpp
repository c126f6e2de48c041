// The chat-chunk rewriter's tool-call indexes and the keep-alive relay's
// event cutting, error rewording and pings.

#include "core/serve/openai_chat.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/serve/extra_content.hpp"

namespace {

namespace sv = strell_core::serve;

// Feeds hand-written event-stream text to the line rewriter, the chunk rewriter and the keep-alive
// relay, and checks the exact text that comes out. For tool calls, a helper builds a data line, a
// second sends it through the rewriter and a third reads the indexes back. The slot map, the
// rewriter and the relay all carry state from one call to the next, so the order of steps inside a
// test matters. Chunk output is appended to a string, which the tests clear between checks.
std::string call_line(std::string calls, std::string choice_extra = "") {
    return "data: {\"choices\":[{" + choice_extra + "\"delta\":{\"tool_calls\":[" + calls + "]}}]}\n";
}

// The index each tool call of a rewritten line carries, in order (-1: none).
std::vector<long> indexes(std::string_view line) {
    std::vector<long> out;
    // Parsing starts at the first brace to skip the data prefix; the line ending after the JSON is
    // whitespace, which the parser accepts.
    auto v = boost::json::parse(line.substr(line.find('{')));
    for (auto& choice : v.at("choices").as_array())
        for (auto& call : choice.at("delta").at("tool_calls").as_array()) {
            const auto* i = call.as_object().if_contains("index");
            out.push_back(i ? static_cast<long>(i->to_number<std::int64_t>()) : -1);
        }
    return out;
}

// The rewriter returns nothing when a line needs no change, so the original line is read instead,
// as that is what would be passed on.
std::vector<long> run(sv::ToolCallSlotMap& slots, const std::string& line) {
    auto r = sv::rewrite_tool_call_line(slots, line);
    return indexes(r ? *r : line);
}

TEST(ToolCallLines, IndexesFollowTheIdsWithinAChoice) {
    sv::ToolCallSlotMap slots;
    EXPECT_EQ(run(slots, call_line(R"({"id":"a","function":{"name":"f"}})")), std::vector<long>{0});
    // With neither id nor index, the call belongs to the one before it, so it takes index 0 from
    // a.
    EXPECT_EQ(run(slots, call_line(R"({"function":{"arguments":"{}"}})")), std::vector<long>{0});  // continuation
    EXPECT_EQ(run(slots, call_line(R"({"id":"a"})")), std::vector<long>{0});
    EXPECT_EQ(run(slots, call_line(R"({"id":"b"})")), std::vector<long>{1});
    EXPECT_EQ(run(slots, call_line(R"({"id":""})")), std::vector<long>{1});  // an empty id is no id
    // A given index records its id and passes unchanged.
    const std::string given = call_line(R"({"id":"c","index":3})");
    EXPECT_FALSE(sv::rewrite_tool_call_line(slots, given));
    // The line above was not rewritten, yet its id was recorded: c comes back as 3, not as the
    // next free number.
    EXPECT_EQ(run(slots, call_line(R"({"id":"c"})")), std::vector<long>{3});
    // Another choice numbers on its own.
    EXPECT_EQ(run(slots, call_line(R"({"id":"a"})", R"("index":1,)")), std::vector<long>{0});
    // z gets 1 because this choice has so far seen only a, at 0; the ids of the other choice do
    // not count.
    EXPECT_EQ(run(slots, call_line(R"({"id":"z"})", R"("index":1,)")), std::vector<long>{1});
}

TEST(ToolCallLines, TheLineKeepsItsShapeAndEnding) {
    sv::ToolCallSlotMap slots;
    // A null index counts as missing and is filled in where it stands, so the member order holds.
    // The prefix gains a space and the CRLF ending stays.
    auto crlf = sv::rewrite_tool_call_line(slots, "data:{\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"a\",\"index\":null,\"type\":\"function\"}]}}]}\r\n");
    ASSERT_TRUE(crlf);
    EXPECT_EQ(*crlf, "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"a\",\"index\":0,\"type\":\"function\"}]}}]}\r\n");
    auto last = sv::rewrite_tool_call_line(slots, "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"q\"}]}}]}");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->back(), '}');
    // None of these holds a JSON object with choices, and the broken JSON must be passed over
    // without throwing.
    for (const char* untouched : {"data: [DONE]\n", ": tool_calls comment\n", "event: \"tool_calls\"\n",
                                  "data: {\"tool_calls\": not json}\n", "data: [\"tool_calls\"]\n"})
        EXPECT_FALSE(sv::rewrite_tool_call_line(slots, untouched)) << untouched;
}

TEST(ToolCallLines, ExtraContentIsRememberedAndSlotsAreCapped) {
    // The remembered content lives outside the slot map, so entries left by earlier tests have to
    // be cleared first.
    sv::clear_extra_content_cache();
    sv::ToolCallSlotMap slots;
    (void)sv::rewrite_tool_call_line(slots, call_line(R"({"id":"sig","extra_content":{"google":{"thought_signature":"s1"}}})"));
    EXPECT_EQ(boost::json::serialize(sv::tool_call_extra_content("sig")), R"({"google":{"thought_signature":"s1"}})");
    // sig already holds one slot, and the loop adds 1023 more to reach the cap of 1024.
    for (int i = 1; i < 1024; ++i) (void)sv::rewrite_tool_call_line(slots, call_line("{\"id\":\"id" + std::to_string(i) + "\"}"));
    EXPECT_EQ(slots[0].size(), 1024u);
    // With no slot left the line passes without an index, hence -1.
    EXPECT_EQ(run(slots, call_line(R"({"id":"one too many"})")), std::vector<long>{-1});
}

TEST(ChatChunkRewriter, WholeLinesOnlyAndTheTailAtTheEnd) {
    sv::ChatChunkRewriter r;
    std::string out;
    r.chunk("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\nda", out);
    EXPECT_EQ(out, "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n");
    out.clear();
    // The held "da" joins "ta: " to make a whole line, while the unfinished "data: [DO" is held in
    // turn.
    r.chunk("ta: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"t\"}]}}]}\n\ndata: [DO", out);
    EXPECT_EQ(out, "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"t\",\"index\":0}]}}]}\n\n");
    out.clear();
    r.chunk("NE]", out);
    EXPECT_EQ(out, "");
    r.end(out);
    EXPECT_EQ(out, "data: [DONE]");
}

TEST(KeepAliveRelay, WholeEventsPingsAndAnthropicErrors) {
    sv::KeepAliveRelay k;
    std::string out;
    k.idle(out);
    EXPECT_EQ(out, sv::kPingEvent);  // silent from the start
    out.clear();
    k.chunk("event: a\ndata: {}\n", out);
    EXPECT_EQ(out, "");
    k.idle(out);
    EXPECT_EQ(out, "");  // never a ping inside an event
    // The leading newline completes event a. Event b ends in CRLF, CR, which is not yet a blank
    // line, so it is held.
    k.chunk("\nevent: b\r\ndata: {}\r\n\r", out);
    EXPECT_EQ(out, "event: a\ndata: {}\n\n");
    out.clear();
    k.chunk("\n", out);  // a boundary split across chunks
    EXPECT_EQ(out, "event: b\r\ndata: {}\r\n\r\n");
    out.clear();
    k.chunk("event: error\ndata: {\"error\":{\"message\":\"context length exceeded\",\"code\":400}}\n\n", out);
    EXPECT_EQ(out, "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"invalid_request_error\",\"message\":"
                   "\"prompt is too long: context length exceeded\"}}\n\n");
    out.clear();
    const std::string big(1024 * 1024 + 10, 'x');
    k.chunk(big, out);
    // Past 1 MiB without an event boundary the relay stops holding everything. It keeps back three
    // bytes, the most of a four-byte CRLF CRLF that can have arrived before its last byte, so
    // 1048583 of 1048586 come out.
    EXPECT_EQ(out.size(), big.size() - 3);
    out.clear();
    k.end(out);
    EXPECT_EQ(out, "xxx");
}

}  // namespace
