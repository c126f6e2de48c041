// Token usage read from the three dialects' whole replies and streams.

#include "core/serve/usage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace sv = strell_core::serve;

// Frames each payload as a server-sent event without an event name, ended by a blank line. A
// dialect is recognised from the JSON alone here.
std::string events(const std::vector<std::string>& payloads) {
    std::string out;
    for (const auto& p : payloads) out += "data: " + p + "\n\n";
    return out;
}

std::vector<std::string> repeat(std::string payload, int n) { return std::vector<std::string>(n, payload); }

// Takes the first list by value, so it can append to its own copy and the caller's list stays as
// it was.
std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(StreamUsage, EachDialectSettlesItsCounts) {
    const std::string chat_delta = R"({"choices":[{"delta":{"content":"hi"}}]})";
    const std::string block = R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}})";
    const std::string text_delta = R"({"type":"response.output_text.delta","delta":"x"})";
    struct Case {
        const char* name;
        std::vector<std::string> payloads;
        // Prompt tokens, completion tokens and where they came from. A missing prompt count is
        // nullopt, not 0.
        sv::TokenCounts expected;
    };
    // Reported usage wins over counted events: the first case has 40 deltas and a usage event, and
    // gives 40 from usage. Without usage, events are counted, but "[DONE]", message_start and
    // response.created are not, hence 40, 3 and 7. Cached tokens belong to the prompt: 10 + 90 =
    // 100, and 5 + 100 + 7 = 112. A sum beyond 64 bits stays at the largest value instead of
    // wrapping round to 4. In the array form, the last four places hold input, output, cache read
    // and cache creation, so 5 + 100 + 7 is 112 again.
    const Case cases[] = {
        {"chat with usage", join(repeat(chat_delta, 40), {R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":40}})", "[DONE]"}),
         {12, 40, sv::kSourceUsage}},
        {"chat without usage counts its events, not [DONE]", join(repeat(chat_delta, 40), {"[DONE]"}),
         {std::nullopt, 40, sv::kSourceDeltaCount}},
        {"a null usage erases nothing",
         join({R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2}})"}, {R"({"choices":[],"usage":null})"}),
         {1, 2, sv::kSourceUsage}},
        {"anthropic with the prompt from message_start",
         join(join({R"({"type":"message_start","message":{"usage":{"input_tokens":10,"cache_read_input_tokens":90}}})"},
                   repeat(block, 25)),
              {R"({"type":"message_delta","usage":{"output_tokens":30}})"}),
         {100, 30, sv::kSourceUsage}},
        {"anthropic cut short counts its block deltas",
         join({R"({"type":"message_start","message":{"usage":{"input_tokens":5,"cache_read_input_tokens":100,"cache_creation_input_tokens":7}}})"},
              repeat(block, 3)),
         {112, 3, sv::kSourceDeltaCount}},
        {"responses with usage",
         join(join({R"({"type":"response.created","response":{}})"}, repeat(text_delta, 7)),
              {R"({"type":"response.completed","response":{"usage":{"input_tokens":5,"output_tokens":9}}})"}),
         {5, 9, sv::kSourceUsage}},
        {"responses cut short counts its .delta events",
         join({R"({"type":"response.created","response":{}})"}, repeat(text_delta, 7)), {std::nullopt, 7, sv::kSourceDeltaCount}},
        {"prompt counts saturate",
         {R"({"type":"message_delta","usage":{"input_tokens":18446744073709551615,"cache_read_input_tokens":5,"output_tokens":1}})"},
         {18446744073709551615ull, 1, sv::kSourceUsage}},
        {"prompt_tokens alone is no usage", {R"({"usage":{"prompt_tokens":3}})"}, {std::nullopt, 1, sv::kSourceDeltaCount}},
        {"usage as an array of its six counts",
         join({R"({"type":"message_start","message":{"usage":[null,null,5,null,100,7]}})"},
              {R"({"type":"message_delta","usage":[null,null,null,9,null,null]})"}),
         {112, 9, sv::kSourceUsage}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sv::StreamUsage whole;
        whole.feed(events(c.payloads));
        EXPECT_EQ(whole.finish(), c.expected);
        // The same stream in pieces of 7 bytes: lines are read once whole.
        sv::StreamUsage pieces;
        const std::string text = events(c.payloads);
        // Seven bytes is shorter than even the "data: " prefix with two characters after it, so
        // each event is split over several calls. The last piece may be shorter, as substr stops
        // at the end of the text.
        for (std::size_t i = 0; i < text.size(); i += 7) pieces.feed(std::string_view(text).substr(i, 7));
        EXPECT_EQ(pieces.finish(), c.expected);
    }
}

TEST(StreamUsage, ALineOverTheLimitIsDroppedWhole) {
    sv::StreamUsage u;
    // Three mebibytes of a line that hasn't ended yet. It has to be given up while still
    // incomplete, and its remainder skipped up to the next line feed.
    u.feed("data: " + std::string(3 * 1024 * 1024, 'x'));
    // The first line feed ends the dropped line, and reading resumes after it: the event with "a"
    // counts.
    u.feed("\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n");
    // finish() has to take in what is left in the buffer. With "a" that makes 2, and the dropped
    // line adds nothing.
    u.feed("data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}");  // the last line, without its line feed
    EXPECT_EQ(u.finish(), (sv::TokenCounts{std::nullopt, 2, sv::kSourceDeltaCount}));
}

TEST(ReadUsage, WholeRepliesOfEveryDialect) {
    EXPECT_EQ(sv::read_usage(R"({"usage":{"prompt_tokens":3,"completion_tokens":4}})"), (sv::TokenCounts{3, 4}));
    // Cache creation counts as prompt here too: 3 + 2 = 5.
    EXPECT_EQ(sv::read_usage(R"({"usage":{"input_tokens":3,"cache_creation_input_tokens":2,"output_tokens":4}})"),
              (sv::TokenCounts{5, 4}));
    // A null usage at the top doesn't end the search; the one inside "response" is read instead.
    EXPECT_EQ(sv::read_usage(R"({"usage":null,"response":{"usage":{"input_tokens":20,"output_tokens":3}}})"),
              (sv::TokenCounts{20, 3}));
    // The array form: the six counts in their order, null for one left out.
    EXPECT_EQ(sv::read_usage(R"({"usage":[3,4,null,null,null,null]})"), (sv::TokenCounts{3, 4}));
    // In the array, 20 is the input and 1 the cache read, which gives a prompt of 21.
    EXPECT_EQ(sv::read_usage(R"({"response":{"usage":[null,null,20,3,1,null]}})"), (sv::TokenCounts{21, 3}));
    // A member given twice counts by its last value, as the parsed object
    // keeps it; members the counts don't name are passed over.
    EXPECT_EQ(sv::read_usage(R"({"usage":{"prompt_tokens":"x","completion_tokens":4,"prompt_tokens":3}})"),
              (sv::TokenCounts{3, 4}));
    // The second, null usage replaces the first one's 1 and 1, and so the counts come from
    // "response", 7 and 2.
    EXPECT_EQ(sv::read_usage(R"({"usage":{"prompt_tokens":1,"completion_tokens":1},"usage":null,)"
                             R"("response":{"usage":{"input_tokens":7,"output_tokens":2}}})"),
              (sv::TokenCounts{7, 2}));
    // The empty second "response" replaces the first, so no counts are left, not even the ones
    // already read.
    EXPECT_EQ(sv::read_usage(R"({"response":{"usage":{"input_tokens":7,"output_tokens":2}},"response":{}})"),
              (sv::TokenCounts{}));
    // Only direct members count: the 9 nested in "details" must neither be taken nor overwrite the
    // 3.
    EXPECT_EQ(sv::read_usage(R"({"usage":{"details":{"prompt_tokens":9},"prompt_tokens":3,"completion_tokens":4}})"),
              (sv::TokenCounts{3, 4}));
    // No usage, odd types, arrays of another length or with other values,
    // and text that isn't JSON leave both counts out.
    for (const char* body : {R"({"id":"x"})", R"({"usage":{"prompt_tokens":"3","completion_tokens":4}})", "not json",
                             R"({"usage":{"prompt_tokens":-1,"completion_tokens":4}})", R"({"usage":[3,4]})",
                             R"({"usage":[3,4,null,null,null,null,null]})", R"({"usage":[3,1.5,null,null,null,null]})",
                             R"({"usage":[3,[4],null,null,null,null]})", R"({"usage":"3"})",
                             R"({"usage":{"prompt_tokens":{},"completion_tokens":4}})", R"([{"usage":{"prompt_tokens":3,"completion_tokens":4}}])",
                             R"({"choices":[{"usage":{"prompt_tokens":3,"completion_tokens":4}}]})",
                             R"({"usage":{"prompt_tokens":3,"completion_tokens":4}} trailing)"})
        EXPECT_EQ(sv::read_usage(body), (sv::TokenCounts{})) << body;
}

TEST(CountSseUsage, OnlyGeneratedTextCounts) {
    // An event counts when it carries text that isn't empty, thinking included. The third case has
    // no space after the colon and ends in a carriage return and line feed, and both are accepted.
    // Events that only open a message, "[DONE]", event names and comment lines don't count.
    const std::pair<const char*, bool> cases[] = {
        {"data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n", true},
        {"data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n", false},
        {"data:{\"choices\":[{\"text\":\"hi\"}]}\r\n", true},
        {"data: {\"type\":\"message_start\",\"message\":{}}\n", false},
        {"data: {\"type\":\"content_block_delta\",\"delta\":{\"thinking\":\"hm\"}}\n", true},
        {"data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"\"}}\n", false},
        {"data: {\"type\":\"response.output_text.delta\",\"delta\":\"x\"}\n", true},
        {"data: {\"type\":\"response.output_text.delta\",\"delta\":\"\"}\n", false},
        {"data: [DONE]\n", false},
        {"event: x\n: comment\n", false},
    };
    for (const auto& [text, yes] : cases) EXPECT_EQ(sv::count_sse_usage(text), yes) << text;
}

}  // namespace
