// A chat reply that arrives as one JSON body becomes one Responses object;
// usage figures in Responses terms.

#include <gtest/gtest.h>

#include "core/log/capture.hpp"
#include "tests/core/serve/responses/stream_fixture.hpp"

namespace {

using namespace responses_test;

// Sends the body in small cuts, 3 bytes by default, so that keys, numbers and multi-byte
// characters fall across chunk borders. `piece` must not be 0, or the loop would not advance. An
// empty body gives no chunk at all, just the end.
std::string whole(const std::string& body, rs::ToolNameMap names = {}, std::size_t piece = 3) {
    auto reply = make_stream(false, std::move(names));
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        // substr shortens the last cut by itself: 7 bytes go as 3, 3 and 1.
        reply->chunk(std::string_view(body).substr(at, piece), out);
        // Holds for bodies up to the size limit; a larger one is answered from within chunk(), so
        // SizeLimit feeds that case by hand.
        EXPECT_EQ(out, "") << "a whole reply waits for its end";
    }
    reply->end(out);
    return out;
}

TEST(ResponsesWholeReply, OneResponseObject) {
    // The calls cover three forms of id: one given, one absent, which takes the item's own fc_ id
    // as call_id, and one empty, which stays empty. Blank arguments become "{}". The second choice
    // must leave no trace, and as no total is given it is 5 + 3 = 8.
    const std::string body =
        R"({"id":"x","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"Done.","reasoning_content":"Because.",)"
        R"("tool_calls":[{"id":"call_1","type":"function","function":{"name":"fs__read","arguments":"{\"p\":1}"}},)"
        R"({"type":"function","function":{"name":"apply_patch","arguments":"{\"input\":\"x\"}"}},{"id":"","function":{"name":"g","arguments":" "}}]},)"
        R"("finish_reason":"tool_calls"},{"index":1,"message":{"content":"ignored"}}],)"
        R"("usage":{"prompt_tokens":5,"completion_tokens":3,"completion_tokens_details":{"reasoning_tokens":2}}})";
    // fs__read is split into name "read" and namespace "fs". apply_patch is marked custom, so its
    // arguments {"input":"x"} are unwrapped to the bare input x. The tool g has no entry and keeps
    // its name.
    rs::ToolNameMap names{{"fs__read", rs::ToolNameEntry{"read", "fs", false}},
                          {"apply_patch", rs::ToolNameEntry{"apply_patch", {}, true}}};
    EXPECT_EQ(whole(body, names),
              R"({"id":"resp_test","object":"response","created_at":1700000000,"status":"completed","model":"gpt-test","output":[)"
              R"({"type":"reasoning","id":"rs_00000000000000000000000000000001","summary":[{"type":"summary_text","text":"Because."}]},)"
              R"({"type":"message","id":"msg_00000000000000000000000000000002","role":"assistant","status":"completed","content":[{"type":"output_text","text":"Done.","annotations":[]}]},)"
              R"({"type":"function_call","id":"fc_00000000000000000000000000000003","status":"completed","call_id":"call_1","name":"read","arguments":"{\"p\":1}","namespace":"fs"},)"
              R"({"type":"custom_tool_call","id":"fc_00000000000000000000000000000004","status":"completed","call_id":"fc_00000000000000000000000000000004","name":"apply_patch","input":"x"},)"
              R"({"type":"function_call","id":"fc_00000000000000000000000000000005","status":"completed","call_id":"","name":"g","arguments":"{}"}],)"
              R"("usage":{"input_tokens":5,"input_tokens_details":{"cached_tokens":0},"output_tokens":3,"output_tokens_details":{"reasoning_tokens":2},"total_tokens":8}})");
}

TEST(ResponsesWholeReply, CutShortLeavesCallsOut) {
    // The finish reason "length" makes the reply incomplete, and the call with its half-written
    // arguments "{" is dropped, while the text "par" is kept. There is no usage in the body, so
    // the result has no usage key.
    const std::string body =
        R"({"choices":[{"message":{"content":"par","tool_calls":[{"id":"c","function":{"name":"f","arguments":"{"}}]},"finish_reason":"length"}]})";
    EXPECT_EQ(whole(body),
              R"({"id":"resp_test","object":"response","created_at":1700000000,"status":"incomplete","model":"gpt-test","output":[)"
              R"({"type":"message","id":"msg_00000000000000000000000000000001","role":"assistant","status":"completed","content":[{"type":"output_text","text":"par","annotations":[]}]}],)"
              R"("incomplete_details":{"reason":"max_output_tokens"}})");
}

TEST(ResponsesWholeReply, OtherBodiesPassAsTheyCame) {
    // An error object, plain text, an array at the top level and JSON that breaks off: none is an
    // object with readable choices, so each must come out byte for byte.
    for (std::string body : {R"({"error":{"message":"bad key","type":"invalid_request_error"}})", "not json",
                             R"([{"choices":[]}])", R"({"choices":[] ,)"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(whole(body), body);
    }
    // Nothing in gives nothing out, not an empty Responses object.
    EXPECT_EQ(whole(""), "");
}

TEST(ResponsesWholeReply, SizeLimit) {
    const std::string reply = R"({"choices":[{"message":{"content":"hi"},"finish_reason":"stop"}]})";
    // Spaces after the object keep the JSON valid while bringing the body to exactly the limit,
    // which must still be translated.
    std::string body = reply + std::string(rs::kReplyTranslationLimit - reply.size(), ' ');
    // Cuts of 1 MiB keep the number of chunks low for a body this large.
    std::string out = whole(body, {}, 1 << 20);
    EXPECT_NE(out.find(R"("status":"completed")"), std::string::npos);

    // One byte past the limit is enough to be refused.
    body += ' ';
    // Has to exist before the chunk is fed, or the warning would be missed.
    strell_core::log::Capture logs{"strell_core::serve::openai_responses::translate"};
    auto stream = make_stream(false);
    std::string first;
    // The error comes out of chunk() at once, without waiting for the end of the body.
    stream->chunk(body, first);
    EXPECT_EQ(first, R"({"error":{"code":"server_error","message":"the cloud reply was too large to translate"}})");
    EXPECT_EQ(stream->status_override(), 502);  // an error body never goes out under the destination's 200
    EXPECT_TRUE(logs.contains(strell_core::log::Level::Warn, "cloud reply too large to translate; cut short"));
    // Once the error is out, further chunks and the end must add nothing, or the client would get
    // bytes after a finished JSON body.
    std::string after;
    stream->chunk("more", after);
    stream->end(after);
    EXPECT_EQ(after, "");
}

TEST(ResponsesWholeReply, BrokenConnectionAddsNothing) {
    // The break itself reaches the client: a whole reply has no event to end it with.
    auto stream = make_stream(false);
    std::string out;
    // Half a body, held back so far. Had the stream simply ended here, this text would have been
    // passed on as it came; after error() it must be dropped.
    stream->chunk(R"({"choices":[)", out);
    EXPECT_FALSE(stream->error(out));
    stream->end(out);
    EXPECT_EQ(out, "");
    // No status of its own, unlike the 502 for a reply that is too large.
    EXPECT_EQ(stream->status_override(), std::nullopt);
}

// Both sides are JSON text. The result is compared as text, so the order of keys counts.
struct UsageCase {
    const char* chat;
    const char* responses;
};

TEST(ResponsesUsage, ChatFiguresInResponsesTerms) {
    // A missing total is the sum, 10 + 5 = 15, but a given one is kept even where it disagrees, as
    // 7 does. The largest 64-bit count plus 1 stays at the maximum and doesn't wrap to 0. A
    // fraction form such as 12.0, a negative number, a string and null each count as 0, and so
    // does everything when usage is no object.
    const UsageCase cases[] = {
        {R"({"prompt_tokens":10,"completion_tokens":5})",
         R"({"input_tokens":10,"input_tokens_details":{"cached_tokens":0},"output_tokens":5,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":15})"},
        {R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":7,"prompt_tokens_details":{"cached_tokens":3},"completion_tokens_details":{"reasoning_tokens":4}})",
         R"({"input_tokens":10,"input_tokens_details":{"cached_tokens":3},"output_tokens":5,"output_tokens_details":{"reasoning_tokens":4},"total_tokens":7})"},
        {R"({"prompt_tokens":18446744073709551615,"completion_tokens":1})",
         R"({"input_tokens":18446744073709551615,"input_tokens_details":{"cached_tokens":0},"output_tokens":1,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":18446744073709551615})"},
        {R"({"prompt_tokens":12.0,"completion_tokens":-1,"total_tokens":"9","prompt_tokens_details":{"cached_tokens":null}})",
         R"({"input_tokens":0,"input_tokens_details":{"cached_tokens":0},"output_tokens":0,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":0})"},
        {R"([1,2])",
         R"({"input_tokens":0,"input_tokens_details":{"cached_tokens":0},"output_tokens":0,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chat);
        EXPECT_EQ(strell_core::json::to_text(rs::responses_usage(boost::json::parse(c.chat))), c.responses);
    }
}

}  // namespace
