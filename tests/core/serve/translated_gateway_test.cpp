// Anthropic Messages and OpenAI Responses clients through the real gateway,
// served by a provider that speaks only chat completions: the request goes
// out as a chat body, and the reply comes back in the client's own API byte
// for byte, streamed and whole, with the gateway's ids and clock fixed.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <atomic>
#include <memory>

#include "core/serve/forward/translations.hpp"
#include "tests/core/serve/anthropic/sse_shape.hpp"
#include "tests/core/serve/gateway_fixture.hpp"
#include "tests/core/serve/responses/stream_fixture.hpp"

namespace {

namespace sv = strell_core::serve;
using strell_test_support::Gate;
using strell_test_support::GatewayClient;
using strell_test_support::HttpReply;
using strell_test_support::StandInReply;
using strell_test_support::StandInRequest;

// The gateway routes everything to a chat-only provider (the stand-in), and
// its translators count their ids from 0 and read a fixed clock.
struct Translated : serve_test::Gateway {
    // The engine belongs to the base class, which is built before this member, so its address is
    // already known here. The variable is thereby set before any test body can start the gateway.
    serve_test::ScopedEnv provider_base{"TARNWICK_MISTRAL_BASE", engine.base_url() + "/v1"};
    // Shared with the id source made in start_toward_provider: the lambda holds its own reference,
    // so the counter lives as long as either the fixture or the lambda does.
    std::shared_ptr<std::atomic<unsigned>> ids_given = std::make_shared<std::atomic<unsigned>>(0);

    void start_toward_provider() {
        own.route = strell_core::state::RouteCloud{"mistral", "small"};
        own.api_key = "sk-test";
        setup.translation = sv::api_translation();
        sv::ReplySources sources;
        // The clock is handed over by address, so the object behind fixed_clock() has to outlive
        // the gateway's use of it.
        sources.clock = &responses_test::fixed_clock();
        // fetch_add returns the value before the addition, so the first id is counted_id(0), the
        // next counted_id(1). Both translators draw from this one sequence, which is why the
        // expected ids depend on how many were taken earlier in the same test.
        sources.new_id = [given = ids_given] { return responses_test::counted_id(given->fetch_add(1)); };
        setup.reply_translation = sv::reply_translation(sources);
        start();
    }
    // Sends one request on a connection of its own. When no reply comes, the failure is recorded
    // and an empty reply returned, so the caller's checks run on instead of reading an empty
    // optional.
    HttpReply post(std::string_view path, std::string_view body) {
        GatewayClient client(port);
        auto reply = client.request("POST", path, {{"Content-Type", "application/json"}}, body);
        EXPECT_TRUE(reply) << path;
        return reply ? *reply : HttpReply{};
    }
    // The last request the provider got.
    StandInRequest sent() const {
        // Takes one copy of the list, so the emptiness check and back() look at the same requests.
        // With none recorded the test fails here and gets an empty request, since back() on an
        // empty list would be undefined.
        const auto all = engine.requests();
        EXPECT_FALSE(all.empty());
        return all.empty() ? StandInRequest{} : all.back();
    }
};

// Each event of a stream as a chunk of its own, as a provider sends them.
StandInReply chunked_events(const std::string& stream) {
    StandInReply reply = StandInReply::sse();
    // Walks the text from one blank line to the next. For "a\n\nb" the first pass finds the
    // separator at 1 and sends the three bytes up to 3; the second finds none and sends "b". An
    // empty stream sends no chunk.
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t end = stream.find("\n\n", at);
        // The two line feeds stay with the event they end. A tail without them goes out as it is,
        // so a cut-off stream can be played too.
        const std::size_t next = end == std::string::npos ? stream.size() : end + 2;
        reply.send(stream.substr(at, next - at));
        at = next;
    }
    return reply;
}

// Chat completions events have no event name, only data; frame() below builds the named kind that
// the Messages API uses.
std::string chat_data(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

std::string frame(std::string_view name, std::string_view json) {
    return "event: " + std::string(name) + "\ndata: " + std::string(json) + "\n\n";
}

// What counted_id gives for 0: 32 zeros, without the prefix that the translators put before it.
constexpr std::string_view kZeroId = "00000000000000000000000000000000";

TEST_F(Translated, ResponsesStreamIsTheExampleSequence) {
    engine.on("POST", "/v1/chat/completions", chunked_events(responses_test::example_chat_stream()));
    start_toward_provider();
    const HttpReply r = post("/v1/responses",
                             R"({"model":"gpt-test","input":"Weather in Tromsø?","stream":true,)"
                             R"("tools":[{"type":"function","name":"get_weather","parameters":{"type":"object"}}]})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(*r.header("content-type"), "text/event-stream");
    EXPECT_EQ(*r.header("x-tarnwick-destination"), "mistral");
    // The response id took the first id given (0); the items the next ones.
    std::string golden = responses_test::golden_bytes();
    // The shared example was written with the id "resp_test", 9 characters long. Each occurrence
    // becomes the id this gateway gives. The loop ends because the replacement doesn't contain the
    // text searched for; otherwise it would find its own output again.
    for (std::size_t at; (at = golden.find("resp_test")) != std::string::npos;)
        golden.replace(at, 9, "resp_" + std::string(kZeroId));
    EXPECT_EQ(r.body, golden);
    EXPECT_EQ(responses_test::events(r.body).size(), 21u);  // and the sequence numbers run 0 to 20

    // The other half of the translation: what the provider was asked. The path, the shape of the
    // body and the model differ from what the client sent, while the prompt and the tool carry
    // over.
    const StandInRequest request = sent();
    const auto chat = boost::json::parse(request.body);
    EXPECT_EQ(request.path, "/v1/chat/completions");
    // The model comes from the route set in start_toward_provider, not from the client's
    // "gpt-test". The client's name is still the one shown in the reply.
    EXPECT_EQ(chat.at("model"), "small");
    EXPECT_EQ(chat.at("stream"), true);
    EXPECT_EQ(chat.at("messages").at(0).at("content"), "Weather in Tromsø?");
    EXPECT_EQ(chat.at("tools").at(0).at("function").at("name"), "get_weather");
}

TEST_F(Translated, ResponsesWholeReplyIsOneResponseAndAnEarlyEndFails) {
    // One handler serves both halves of this test and tells them apart by the outgoing body. It
    // looks for the exact bytes without a space after the colon, so it depends on how the gateway
    // writes its JSON.
    engine.on("POST", "/v1/chat/completions", [](const StandInRequest& req) {
        if (req.body.find("\"stream\":true") != std::string::npos)
            return StandInReply::sse().event(R"({"choices":[{"index":0,"delta":{"content":"so far"}}]})");
        return StandInReply::json(
            R"({"id":"c9","choices":[{"index":0,"message":{"role":"assistant","reasoning_content":"Hm.","content":"Done.",)"
            R"("tool_calls":[{"id":"call_x","type":"function","function":{"name":"get_weather","arguments":"{}"}}]},)"
            R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":5,"completion_tokens":2}})");
    });
    start_toward_provider();
    // Kept apart from the body because only the first request offers the tool that the provider's
    // reply calls.
    const std::string tools = R"("tools":[{"type":"function","name":"get_weather","parameters":{"type":"object"}}])";
    const HttpReply whole = post("/v1/responses", R"({"model":"gpt-test","input":"hi",)" + tools + "}");
    EXPECT_EQ(whole.status, 200);
    // The ids show the order in which they are taken: the response gets 0, then reasoning 1,
    // message 2 and function call 3. The call keeps the provider's "call_x" as its call_id beside
    // the new item id. The total, 5 + 2 = 7, isn't in the provider's usage and is added up, while
    // the cached and reasoning details it left out are given as 0. The creation time is the fixed
    // clock's.
    EXPECT_EQ(whole.body,
              R"({"id":"resp_00000000000000000000000000000000","object":"response","created_at":1700000000,)"
              R"("status":"completed","model":"gpt-test","output":[)"
              R"({"type":"reasoning","id":"rs_00000000000000000000000000000001","summary":[{"type":"summary_text","text":"Hm."}]},)"
              R"({"type":"message","id":"msg_00000000000000000000000000000002","role":"assistant","status":"completed",)"
              R"("content":[{"type":"output_text","text":"Done.","annotations":[]}]},)"
              R"({"type":"function_call","id":"fc_00000000000000000000000000000003","status":"completed","call_id":"call_x",)"
              R"("name":"get_weather","arguments":"{}"}],)"
              R"("usage":{"input_tokens":5,"input_tokens_details":{"cached_tokens":0},"output_tokens":2,)"
              R"("output_tokens_details":{"reasoning_tokens":0},"total_tokens":7}})");

    // The provider's stream ends with neither a finish nor [DONE].
    const HttpReply early = post("/v1/responses", R"({"model":"gpt-test","input":"hi","stream":true})");
    // The status is still 200 although the reply fails: the failure is told inside the stream, as
    // its last event.
    EXPECT_EQ(early.status, 200);
    const auto events = responses_test::events(early.body);
    // Asserted because fixed positions are read below: the one delta is event 4 and the failure
    // event 5.
    ASSERT_EQ(events.size(), 6u) << early.body;
    EXPECT_EQ(events[4].type, "response.output_text.delta");
    EXPECT_EQ(events[5].type, "response.failed");
    EXPECT_EQ(events[5].data.at("response").at("error"),
              boost::json::parse(R"({"code":"server_error","message":"the cloud reply ended before it finished"})"));
    // The text "so far" did reach the client as a delta, yet the failed response lists no output,
    // since its message item was never finished.
    EXPECT_EQ(events[5].data.at("response").at("output"), boost::json::array());
}

// Text, reasoning the client never sees, a tool call with its own id, and a
// second one without: that one opens while the first block is open, so it
// is written whole at the end under an id the gateway makes.
TEST_F(Translated, MessagesStreamIsTheGoldenEventSequence) {
    // The order of the chunks is the point here. An empty first content and a reasoning chunk must
    // open no block. Call 1 arrives between two argument pieces of call 0, so its pieces can't be
    // passed on as they come. The usage follows the finish reason in a chunk with no choices, so
    // the end of the message has to wait for it.
    const std::string upstream =
        chat_data(R"({"id":"chatcmpl-7","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})") +
        chat_data(R"({"id":"chatcmpl-7","choices":[{"index":0,"delta":{"reasoning_content":"Let me think."}}]})") +
        chat_data(R"({"id":"chatcmpl-7","choices":[{"index":0,"delta":{"content":"Hel"}}]})") +
        chat_data(R"({"id":"chatcmpl-7","choices":[{"index":0,"delta":{"content":"lo."}}]})") +
        chat_data(R"({"id":"chatcmpl-7","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"read","arguments":""}}]}}]})") +
        chat_data(R"({"id":"chatcmpl-7","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"path\":"}}]}}]})") +
        chat_data(R"({"id":"chatcmpl-7","choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"type":"function","function":{"name":"list","arguments":"{}"}}]}}]})") +
        chat_data(R"({"id":"chatcmpl-7","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"a.txt\"}"}}]}}]})") +
        chat_data(R"({"id":"chatcmpl-7","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})") +
        chat_data(R"({"id":"chatcmpl-7","choices":[],"usage":{"prompt_tokens":21,"completion_tokens":9}})") +
        chat_data("[DONE]");
    engine.on("POST", "/v1/chat/completions", chunked_events(upstream));
    start_toward_provider();
    const HttpReply r = post("/v1/messages",
                             R"({"model":"claude-x","max_tokens":256,"stream":true,"system":"Be brief.",)"
                             R"("thinking":{"type":"enabled","budget_tokens":2048},)"
                             R"("messages":[{"role":"user","content":"Read a.txt"}]})");
    EXPECT_EQ(r.status, 200);
    // Three blocks come out, one after another and never interleaved: text at 0, "call_1" at 1,
    // and the held-back call at 2. The counts in message_start are 0 because the provider hasn't
    // told them yet; the real 21 and 9 come in message_delta. The message id is the provider's
    // with "msg_" before it, so the counter's first id is still free for the second tool call. The
    // finish reason "tool_calls" turns into "tool_use".
    const std::string golden =
        frame("message_start", R"({"type":"message_start","message":{"id":"msg_chatcmpl-7","type":"message","role":"assistant","model":"claude-x","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}}})") +
        frame("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
        frame("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})") +
        frame("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo."}})") +
        frame("content_block_stop", R"({"type":"content_block_stop","index":0})") +
        frame("content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"call_1","name":"read","input":{}}})") +
        frame("content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"path\":"}})") +
        frame("content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"a.txt\"}"}})") +
        frame("content_block_stop", R"({"type":"content_block_stop","index":1})") +
        frame("content_block_start", R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_00000000000000000000000000000000","name":"list","input":{}}})") +
        frame("content_block_delta", R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{}"}})") +
        frame("content_block_stop", R"({"type":"content_block_stop","index":2})") +
        frame("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"input_tokens":21,"output_tokens":9}})") +
        frame("message_stop", R"({"type":"message_stop"})");
    EXPECT_EQ(r.body, golden);
    // Checks the order and nesting of the events apart from the bytes; an empty list means no
    // complaint. It would also catch a mistake made in the expected text itself.
    EXPECT_EQ(anthropic_test::check_stream_shape(r.body), std::vector<std::string>{});

    const auto chat = boost::json::parse(sent().body);
    EXPECT_EQ(chat.at("model"), "small");
    // The system prompt is a field of its own in the Messages API and becomes the first chat
    // message, which moves the user's message to position 1.
    EXPECT_EQ(chat.at("messages").at(0), boost::json::parse(R"({"role":"system","content":"Be brief."})"));
    EXPECT_EQ(chat.at("messages").at(1).at("content"), "Read a.txt");
}

TEST_F(Translated, MessagesWholeReplyIsOneMessageAndCountingTokensStaysLocal) {
    engine.on("POST", "/v1/chat/completions",
              StandInReply::json(R"({"id":"c3","choices":[{"index":0,"message":{"role":"assistant","content":"Sure.",)"
                                 R"("tool_calls":[{"type":"function","function":{"name":"list","arguments":"{\"all\":true}"}}]},)"
                                 R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":4,"completion_tokens":6}})"));
    start_toward_provider();
    const HttpReply whole =
        post("/v1/messages", R"({"model":"claude-x","max_tokens":64,"messages":[{"role":"user","content":"go"}]})");
    EXPECT_EQ(whole.status, 200);
    // The tool's arguments arrive as a string holding JSON and leave as an object under "input".
    // The call came without an id, so it takes id 0 of the counter; the message id is made from
    // the provider's "c3" and uses none.
    EXPECT_EQ(whole.body,
              R"({"id":"msg_c3","type":"message","role":"assistant","model":"claude-x","content":[)"
              R"({"type":"text","text":"Sure."},)"
              R"({"type":"tool_use","id":"toolu_00000000000000000000000000000000","name":"list","input":{"all":true}}],)"
              R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":4,"output_tokens":6}})");

    // Counting tokens needs a model on a device; a cloud route has none.
    const std::size_t before = engine.requests().size();
    const HttpReply counted = post("/v1/messages/count_tokens",
                                   R"({"model":"claude-x","messages":[{"role":"user","content":"go"}]})");
    EXPECT_EQ(counted.status, 503);
    // The refusal also has to be in the shape of the API that was asked, an error object inside an
    // object of type "error".
    EXPECT_EQ(counted.body,
              R"({"type":"error","error":{"type":"overloaded_error","message":"no model on this device can serve this request"}})");
    EXPECT_EQ(engine.requests().size(), before);
}

// A client that leaves a stream while its provider is quiet drops the reply
// at once, in each API, and the request is noted as abandoned by the app
// rather than as a reply that broke.
TEST_F(Translated, AClientLeavingAQuietStreamDropsItsReplyAsAbandoned) {
    // The outcome is read from the analytics queue at the end of each pass, so consent is given
    // before the first request is made.
    gateway->analytics->set_consent(true, 1);
    // Nothing in this test opens the gate, so after its single event the provider stays silent.
    // The gateway therefore can't notice the client's leaving through a failed write of further
    // text.
    Gate never;
    engine.on("POST", "/v1/chat/completions",
              StandInReply::sse().event(R"({"id":"c1","choices":[{"index":0,"delta":{"content":"Hi"}}]})").wait(never));
    start_toward_provider();
    // The same leave is tried in all three APIs: chat completions, which the provider speaks
    // itself, and the two that are translated.
    const std::pair<std::string_view, std::string_view> requests[] = {
        {"/v1/chat/completions", R"({"model":"m","stream":true,"messages":[{"role":"user","content":"go"}]})"},
        {"/v1/messages", R"({"model":"m","max_tokens":8,"stream":true,"messages":[{"role":"user","content":"go"}]})"},
        {"/v1/responses", R"({"model":"m","stream":true,"input":"go"})"},
    };
    for (const auto& [path, body] : requests) {
        SCOPED_TRACE(path);
        // Without this, the wait below could be met by the line that the previous API's pass
        // logged.
        logs.clear();
        {
            // The inner block exists for this object's lifetime: its end destroys the client, and
            // that is the moment the app leaves.
            GatewayClient client(port);
            client.send("POST", path, {{"Content-Type", "application/json"}}, body);
            // All that came is read, so the client's leaving is a plain close.
            ASSERT_TRUE(client.received("Hi"));
        }
        // The reply goes, and with it the provider's connection (the
        // stand-in, held at its gate, doesn't see that close).
        EXPECT_TRUE(logs.wait_for("reply abandoned by the app", 3s)) << logs.text();
        // Declared inside the loop, so an outcome found for one API can't stand in for the next.
        std::optional<std::string> outcome;
        // The finished event may come later than the log line, so the queue is polled up to 300
        // times with 10 ms between, about 3 seconds. If it never comes, the outcome stays empty
        // and the comparison below fails.
        for (int i = 0; i < 300 && !outcome; ++i) {
            // Events of other kinds may be in the queue too and are passed over by name. The
            // outcome is copied to a string, so it doesn't depend on the drained event after this
            // loop.
            for (const auto& q : gateway->analytics->drain())
                if (q.event.name == sv::kRequestFinishedEvent)
                    outcome = std::string(q.event.properties.at("outcome").as_string());
            if (!outcome) std::this_thread::sleep_for(10ms);
        }
        // A broken reply would also end the request, so it is this value that tells the app's
        // leaving from a provider's fault.
        EXPECT_EQ(outcome, "cancelled");
    }
}

}  // namespace
