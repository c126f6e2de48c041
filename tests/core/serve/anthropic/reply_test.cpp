// Chat-completions replies turned into Anthropic event streams and message
// objects: golden streams fed in every split, the shape every emitted stream
// must have, and the whole-body form.

#include "core/serve/anthropic/reply.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cstdio>
#include <fstream>
#include <regex>

#include "core/json/write.hpp"
#include "core/log/capture.hpp"
#include "core/serve/extra_content.hpp"
#include "tests/core/serve/anthropic/sse_shape.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace an = strell_core::serve::anthropic;
namespace sv = strell_core::serve;
using anthropic_test::check_stream_shape;

// The output pieces of one reply fed in these pieces, then its end.
std::vector<std::string> feed(an::AnthropicReplyStream& s, const std::vector<std::string>& pieces) {
    std::vector<std::string> outs;
    for (const auto& p : pieces) {
        std::string out;
        s.chunk(p, out);
        // A piece that completes no event yields nothing and is left out, so the number of outputs
        // counts real ones only.
        if (!out.empty()) outs.push_back(std::move(out));
    }
    std::string out;
    // The end can produce output of its own: the closing events, an error when the reply broke
    // off, or the entire message in the whole-body form.
    s.end(out);
    if (!out.empty()) outs.push_back(std::move(out));
    return outs;
}

std::string joined(const std::vector<std::string>& outs) {
    std::string all;
    for (const auto& o : outs) all += o;
    return all;
}

std::string translate(const std::string& body, bool streaming = true, std::string model = "m") {
    // A new stream for each reply, since it carries state from piece to piece. The default model
    // name matches the one that start writes.
    an::AnthropicReplyStream s(std::move(model), streaming);
    return joined(feed(s, {body}));
}

std::string data(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }
const std::string kDone = "data: [DONE]\n\n";

// The client's side names each event on a line of its own, unlike the provider's side in data
// above.
std::string ev(std::string_view name, std::string_view json) {
    return "event: " + std::string(name) + "\ndata: " + std::string(json) + "\n\n";
}
// An id from the provider gets msg_ in front, so chatcmpl-1 becomes msg_chatcmpl-1, and msg_cloud
// stands for a reply that had none. The token counts are 0 because the real ones are written at
// the end, in finish.
std::string start(std::string_view id = "msg_cloud", std::string_view model = "m") {
    return ev("message_start", R"({"type":"message_start","message":{"id":")" + std::string(id) +
                                   R"(","type":"message","role":"assistant","model":")" + std::string(model) +
                                   R"(","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}}})");
}
std::string text_start(int i) {
    return ev("content_block_start", R"({"type":"content_block_start","index":)" + std::to_string(i) +
                                         R"(,"content_block":{"type":"text","text":""}})");
}
std::string tool_start(int i, std::string_view id, std::string_view name) {
    return ev("content_block_start", R"({"type":"content_block_start","index":)" + std::to_string(i) +
                                         R"(,"content_block":{"type":"tool_use","id":")" + std::string(id) +
                                         R"(","name":")" + std::string(name) + R"(","input":{}}})");
}
// The text is passed as JSON with its quotes, so that a case can spell out the exact escapes it
// expects. input_delta takes its piece in the same way.
std::string text_delta(int i, std::string_view text) {
    return ev("content_block_delta", R"({"type":"content_block_delta","index":)" + std::to_string(i) +
                                         R"(,"delta":{"type":"text_delta","text":)" + std::string(text) + "}}");
}
std::string input_delta(int i, std::string_view json) {
    return ev("content_block_delta", R"({"type":"content_block_delta","index":)" + std::to_string(i) +
                                         R"(,"delta":{"type":"input_json_delta","partial_json":)" + std::string(json) +
                                         "}}");
}
std::string stop(int i) {
    return ev("content_block_stop", R"({"type":"content_block_stop","index":)" + std::to_string(i) + "}");
}
// Both closing events in one, because a complete reply ends with the pair. Open blocks must have
// been stopped before it.
std::string finish(std::string_view reason = "end_turn", int in = 0, int out = 0) {
    return ev("message_delta", R"({"type":"message_delta","delta":{"stop_reason":")" + std::string(reason) +
                                   R"(","stop_sequence":null},"usage":{"input_tokens":)" + std::to_string(in) +
                                   R"(,"output_tokens":)" + std::to_string(out) + "}}") +
           ev("message_stop", R"({"type":"message_stop"})");
}
// Takes the place of finish when a reply fails: neither a message_delta nor a message_stop comes
// after it, and a block still open gets no stop.
std::string error_event(std::string_view message) {
    return ev("error", R"({"type":"error","error":{"type":"api_error","message":")" + std::string(message) + R"("}})");
}

struct Golden {
    const char* name;
    std::string upstream;
    std::string expected;
};

// Each entry pairs a provider's stream with the exact bytes a client should get. The SDK test
// further down lists its results by position, so an entry added, moved or removed here needs the
// same change there.
std::vector<Golden> golden_streams() {
    // In the first case the empty first content opens no block, and the usage comes from a later
    // event without choices. In the calls without index, a count of -3 does not replace the
    // earlier 7, while the output count ends at the later 5, giving 7 and 5. An error key counts
    // as a failure even when its value is null, and an error that comes first is sent without a
    // message_start. The finish reason length becomes max_tokens, and content_filter becomes
    // refusal.
    return {
        {"text",
         data(R"({"id":"chatcmpl-1","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})") +
             data(R"({"id":"chatcmpl-1","choices":[{"delta":{"content":"Hel"}}]})") +
             ": keep-alive comment\n\n"
             "event: ignored\n" +
             data(R"({"id":"chatcmpl-1","choices":[{"delta":{"content":"lo \"you\"\n"},"finish_reason":"stop"}]})") +
             data(R"({"id":"chatcmpl-1","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3}})") + kDone,
         start("msg_chatcmpl-1") + text_start(0) + text_delta(0, R"("Hel")") + text_delta(0, R"("lo \"you\"\n")") +
             stop(0) + finish("end_turn", 12, 3)},
        {"tool use",
         data(R"({"id":"c2","choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"get","arguments":""}}]}}]})") +
             data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"city\""}}]}}]})") +
             data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":\"Oslo\"}"}}]}}]})") +
             data(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})") + kDone,
         start("msg_c2") + tool_start(0, "call_1", "get") + input_delta(0, R"("{\"city\"")") +
             input_delta(0, R"(":\"Oslo\"}")") + stop(0) + finish("tool_use")},
        // The second call begins while the first one's block is open: it is
        // kept whole and written at the end, as is text after a tool call.
        {"text then two tool calls",
         data(R"({"choices":[{"delta":{"content":"Let me look."}}]})") +
             data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","function":{"name":"read","arguments":"{\"p\":"}}]}}]})") +
             data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]}}]})") +
             data(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_b","function":{"name":"list","arguments":"{\"d\""}}]}}]})") +
             data(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":":2}"}}]}}]})") +
             data(R"({"choices":[{"delta":{"content":"Done."},"finish_reason":"tool_calls"}]})") + kDone,
         start() + text_start(0) + text_delta(0, R"("Let me look.")") + stop(0) + tool_start(1, "call_a", "read") +
             input_delta(1, R"("{\"p\":")") + input_delta(1, R"("1}")") + stop(1) + tool_start(2, "call_b", "list") +
             input_delta(2, R"("{\"d\":2}")") + stop(2) + text_start(3) + text_delta(3, R"("Done.")") + stop(3) +
             finish("tool_use")},
        // Parallel calls whose argument pieces interleave: no delta ever goes
        // to a closed block and no piece is lost.
        {"interleaved calls",
         data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"x","arguments":"{\"a\""}},{"index":1,"id":"b","function":{"name":"y","arguments":"{\"b\""}}]}}]})") +
             data(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":":2}"}},{"index":0,"function":{"arguments":":1}"}}]}}]})") +
             data(R"({"choices":[{"finish_reason":"tool_calls"}]})") + kDone,
         start() + tool_start(0, "a", "x") + input_delta(0, R"("{\"a\"")") + input_delta(0, R"(":1}")") + stop(0) +
             tool_start(1, "b", "y") + input_delta(1, R"("{\"b\":2}")") + stop(1) + finish("tool_use")},
        // Tool calls without index are keyed by their place in each list.
        {"calls without index",
         data(R"({"choices":[{"delta":{"tool_calls":[{"id":"k","function":{"name":"n","arguments":"{"}}]}}]})") +
             data(R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"}"}}]}}],"usage":{"prompt_tokens":7,"completion_tokens":12.0}})") +
             data(R"({"choices":[{"finish_reason":"length"}],"usage":{"prompt_tokens":-3,"completion_tokens":5}})") + kDone,
         start() + tool_start(0, "k", "n") + input_delta(0, R"("{")") + input_delta(0, R"("}")") + stop(0) +
             finish("max_tokens", 7, 5)},
        // Reasoning never reaches the client; invalid UTF-8 reads as U+FFFD.
        {"reasoning and bad bytes",
         data(R"({"choices":[{"delta":{"reasoning_content":"thinking..."}}]})") +
             "data: {\"choices\":[{\"delta\":{\"content\":\"a\xff" "b\"},\"finish_reason\":\"content_filter\"}]}\r\n\r\n" +
             "data:[DONE]\r\n",
         start() + text_start(0) + text_delta(0, "\"a\xEF\xBF\xBD" "b\"") + stop(0) + finish("refusal")},
        {"error in the middle",
         data(R"({"id":"e","choices":[{"delta":{"content":"par"}}]})") +
             data(R"({"error":{"message":"upstream overloaded","code":529}})") +
             data(R"({"choices":[{"delta":{"content":"never"}}]})") + kDone,
         start("msg_e") + text_start(0) + text_delta(0, R"("par")") + error_event("upstream overloaded")},
        {"error first", data(R"({"error":"quota"})") + kDone, error_event("the cloud provider failed")},
        {"null error", data(R"({"error":null,"choices":[]})"), error_event("the cloud provider failed")},
        {"nothing but done", "  data: [DONE]  \n", start() + finish()},
        // "[DONE]" spelled in capitals is no end; the finish reason closes it.
        {"capital done ignored", data(R"({"choices":[{"finish_reason":"stop"}]})") + "DATA: [DONE]\n",
         start() + finish()},
        {"json scalar opens only", data("5") + data("not json") + kDone, start() + finish()},
        {"what follows done is dropped", kDone + data(R"({"choices":[{"delta":{"content":"late"}}]})"),
         start() + finish()},
    };
}

TEST(AnthropicReplyStream, GoldenStreamsInAnySplit) {
    for (const auto& g : golden_streams()) {
        SCOPED_TRACE(g.name);
        const std::string whole = translate(g.upstream);
        EXPECT_EQ(whole, g.expected);
        // Cut into two pieces at every place (inside "data:", inside a UTF-8
        // sequence, between \r and \n), and byte by byte: the same bytes, and
        // every output piece is whole events.
        for (std::size_t cut = 0; cut <= g.upstream.size(); ++cut) {
            // State left by one cut must not reach the next, so each gets a new stream. At cut 0
            // and at the full length one of the two pieces is empty and must change nothing.
            an::AnthropicReplyStream s("m", true);
            const auto outs = feed(s, {g.upstream.substr(0, cut), g.upstream.substr(cut)});
            ASSERT_EQ(joined(outs), g.expected) << "cut at " << cut;
            for (const auto& o : outs) ASSERT_TRUE(o.starts_with("event: ") && o.ends_with("\n\n")) << o;
        }
        std::vector<std::string> bytes;
        for (char c : g.upstream) bytes.emplace_back(1, c);
        an::AnthropicReplyStream s("m", true);
        EXPECT_EQ(joined(feed(s, bytes)), g.expected);
    }
}

TEST(AnthropicReplyStream, EveryEmittedStreamHasTheEventSchemaShape) {
    for (const auto& g : golden_streams()) {
        const auto problems = check_stream_shape(translate(g.upstream));
        // gtest evaluates the streamed message only when the check fails, so front is not called
        // on an empty list.
        EXPECT_TRUE(problems.empty()) << g.name << ": " << problems.front();
    }
    // The checker itself refuses what a client's reader would trip on.
    const std::string closed_then_delta = start() + text_start(0) + stop(0) + text_delta(0, R"("x")") + finish();
    // The streams refused here are, in turn, one with a delta for a block already stopped, one
    // that breaks off with its block open and no closing events, and one in good order whose tool
    // input adds up to a lone brace, which is not complete JSON.
    EXPECT_FALSE(check_stream_shape(closed_then_delta).empty());
    EXPECT_FALSE(check_stream_shape(start() + text_start(0) + text_delta(0, R"("x")")).empty());
    EXPECT_FALSE(check_stream_shape(start() + tool_start(0, "a", "b") + input_delta(0, R"("{")") + stop(0) + finish())
                     .empty());
}

// The official SDK's stream reader takes every translated stream: it builds
// the final message from the events, or raises the stream's error.
TEST(AnthropicReplyStream, OfficialSdkReadsEveryStream) {
    strell_test_support::TempDir tmp{"strell-sdk"};
    const std::string script = std::string(STRELL_SOURCE_DIR) + "/tests/clients/anthropic/read_stream.mjs";
    std::string command = "node " + script;
    const auto goldens = golden_streams();
    for (std::size_t i = 0; i < goldens.size(); ++i) {
        // The files are passed in the order of the goldens, because a single node run reads them
        // all and its output is matched line by line.
        const auto path = tmp.path() / ("stream" + std::to_string(i) + ".sse");
        // Binary mode keeps the bytes as they are. The unnamed stream is closed at the end of the
        // statement, so the file is complete before node opens it.
        std::ofstream(path, std::ios::binary) << translate(goldens[i].upstream);
        command += " " + path.string();
    }
    // Error output joins the rest, so that a failed run shows node's own message in the assertion
    // below.
    command += " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[4096];
    // Read up to the end before pclose, which waits for the child: a child blocked on a full pipe
    // would never exit.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
    ASSERT_EQ(::pclose(pipe), 0) << output << "(scripts/deps installs the SDK)";
    // Closes the usage object and the message around it, hence the two braces.
    const auto usage = [](int in, int out) {
        return R"(,"usage":{"input_tokens":)" + std::to_string(in) + R"(,"output_tokens":)" + std::to_string(out) + "}}";
    };
    const std::string empty = R"({"content":[],"stop_reason":"end_turn")" + usage(0, 0);
    // One line for each golden, in the same order. The reader joins deltas and parses tool input,
    // so Hel and the piece after it become one text, and the pieces { and } of call k become an
    // empty object. A stream with an error yields only that error, even when text came before it.
    // The last four carry no content and read as the same empty message. Some lines use the
    // delimiter x because their text holds a bracket followed by a quote, which would end a plain
    // raw string.
    const std::string read[] = {
        R"({"content":[{"type":"text","text":"Hello \"you\"\n"}],"stop_reason":"end_turn")" + usage(12, 3),
        R"({"content":[{"type":"tool_use","id":"call_1","name":"get","input":{"city":"Oslo"}}],"stop_reason":"tool_use")" +
            usage(0, 0),
        R"({"content":[{"type":"text","text":"Let me look."},{"type":"tool_use","id":"call_a","name":"read","input":{"p":1}},)"
        R"({"type":"tool_use","id":"call_b","name":"list","input":{"d":2}},{"type":"text","text":"Done."}],"stop_reason":"tool_use")" +
            usage(0, 0),
        R"({"content":[{"type":"tool_use","id":"a","name":"x","input":{"a":1}},{"type":"tool_use","id":"b","name":"y","input":{"b":2}}],"stop_reason":"tool_use")" +
            usage(0, 0),
        R"({"content":[{"type":"tool_use","id":"k","name":"n","input":{}}],"stop_reason":"max_tokens")" + usage(7, 5),
        "{\"content\":[{\"type\":\"text\",\"text\":\"a\xEF\xBF\xBD" "b\"}],\"stop_reason\":\"refusal\"" + usage(0, 0),
        R"x({"error":"upstream overloaded (path: /v1/messages, type: api_error)"})x",
        R"x({"error":"the cloud provider failed (path: /v1/messages, type: api_error)"})x",
        R"x({"error":"the cloud provider failed (path: /v1/messages, type: api_error)"})x",
        empty, empty, empty, empty,
    };
    std::string expected;
    for (const auto& line : read) expected += line + "\n";
    EXPECT_EQ(output, expected);
}

// The provider stopped without "[DONE]" and without a finish reason: the
// client is told the reply broke off instead of getting a finished message.
TEST(AnthropicReplyStream, EndWithoutDoneOrFinishIsAnError) {
    // The last line is cut off inside its JSON and gives no output. The text before it has already
    // gone to the client, so the error follows while block 0 is still open.
    EXPECT_EQ(translate(data(R"({"choices":[{"delta":{"content":"hal"}}]})") + "data: {\"choices\""),
              start() + text_start(0) + text_delta(0, R"("hal")") + error_event(an::kEndedEarly));
    // No bytes at all is also a broken reply, unlike a lone "[DONE]", which gives an empty but
    // finished message.
    EXPECT_EQ(translate(""), error_event(an::kEndedEarly));
    // A finish reason without "[DONE]" is a complete reply.
    EXPECT_EQ(translate(data(R"({"choices":[{"delta":{"content":"ok"},"finish_reason":"stop"}]})")),
              start() + text_start(0) + text_delta(0, R"("ok")") + stop(0) + finish());
}

TEST(AnthropicReplyStream, CallsWithoutIdGetRandomIdsAndExtraContentIsKept) {
    // The cache is shared by the whole process, so it is emptied before and after to keep entries
    // of other tests apart from these.
    sv::clear_extra_content_cache();
    const std::string upstream =
        data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"f","arguments":"{}"},"extra_content":{"google":{"thought_signature":"sig-1"}}}]}}]})") +
        data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"extra_content":{"google":{"thought_signature":"sig-2"}}}]},"finish_reason":"tool_calls"}]})") +
        kDone;
    const std::regex id_re(R"re("id":"(toolu_[0-9a-f]{32})")re");
    std::vector<std::string> ids;
    // The same bytes are translated twice, so ids that were worked out from the content would come
    // out equal and fail the last check.
    for (int i = 0; i < 2; ++i) {
        const std::string out = translate(upstream);
        EXPECT_TRUE(check_stream_shape(out).empty());
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, id_re)) << out;
        // The id is random and is also the key the extra content is stored under, so the emitted
        // text is the only place to learn it.
        ids.push_back(m[1]);
        // The later value under the same call replaces the first.
        EXPECT_EQ(strell_core::json::to_text(sv::tool_call_extra_content(ids.back())),
                  R"({"google":{"thought_signature":"sig-2"}})");
    }
    EXPECT_NE(ids[0], ids[1]);
    sv::clear_extra_content_cache();
}

TEST(AnthropicReplyStream, ReplyOverTheCapIsCut) {
    strell_core::log::Capture logs{an::kTranslateTarget};
    const std::string line = data(R"({"choices":[{"delta":{"content":"x"}}]})");
    {
        // Exactly the cap is taken.
        an::AnthropicReplyStream s("m", true, line.size());
        // The two pieces together are longer than the cap and still pass, so in a stream it does
        // not limit the reply's total length. The first line is used up before the second piece
        // comes.
        EXPECT_EQ(joined(feed(s, {line, kDone})), start() + text_start(0) + text_delta(0, R"("x")") + stop(0) + finish());
    }
    {
        an::AnthropicReplyStream s("m", true, line.size());
        // Ten bytes are held from the first piece, and the second brings the rest and one byte
        // more, which is one over the cap. The piece does complete an event, but the limit comes
        // first: no message_start is written, only the error.
        const auto outs = feed(s, {line.substr(0, 10), line.substr(10) + "d", kDone});
        EXPECT_EQ(joined(outs), error_event(an::kTooLarge));
        // The stream ended itself at the cut, which is why the "[DONE]" fed after it added
        // nothing.
        EXPECT_TRUE(s.finished());
    }
    {
        const std::string body = R"({"choices":[]})";
        an::AnthropicReplyStream s("m", false, body.size());
        // A whole body has to be held until its end, so here the total counts and a single extra
        // space is too much. The error is a plain JSON body without event lines, and since nothing
        // was given out before it, the status can still be changed to 502.
        EXPECT_EQ(joined(feed(s, {body, " "})), R"({"type":"error","error":{"type":"api_error","message":")" +
                                                    std::string(an::kTooLarge) + R"("}})");
        EXPECT_EQ(s.status_override(), 502);
    }
    // Two of the three replies are cut and each logs once, even though the streamed one is fed
    // another piece afterwards.
    EXPECT_EQ(logs.count("cloud reply too large to translate; cut short"), 2u);
}

TEST(AnthropicReplyStream, WholeBodyBecomesOneMessage) {
    sv::clear_extra_content_cache();
    // The calls differ in how their arguments come. Text holding an object or an array is parsed
    // and kept as it is, and an object given directly is taken over. Empty text, broken JSON and
    // missing arguments all become an empty object, so one bad call does not spoil the message.
    // Only the first choice is used, and its reasoning is left out.
    const std::string body = R"({"id":"cc-9","object":"chat.completion","choices":[
        {"index":0,"finish_reason":"tool_calls","message":{"role":"assistant","content":"Sure.","reasoning_content":"hidden","tool_calls":[
            {"id":"c1","type":"function","function":{"name":"obj","arguments":"{\"b\":1,\"a\":[2]}"},"extra_content":{"k":1}},
            {"id":"c2","function":{"name":"list","arguments":"[1,2]"}},
            {"id":"c3","function":{"name":"empty","arguments":""}},
            {"id":"c4","function":{"name":"bad","arguments":"{nope"}},
            {"id":"c5","function":{"name":"given","arguments":{"x":true}}},
            {"id":"c6","function":{"name":"none"}}]}},
        {"index":1,"message":{"content":"second choice"}}],
        "usage":{"prompt_tokens":20,"completion_tokens":8,"total_tokens":28}})";
    an::AnthropicReplyStream s("claude-x", false);
    const auto outs = feed(s, {body.substr(0, 40), body.substr(40)});
    // Nothing may come out for the first 40 bytes, since a message can only be built from the
    // complete body.
    ASSERT_EQ(outs.size(), 1u);
    // Compared as text, which also fixes the order of members: in the first input b stays ahead of
    // a, as the model wrote it.
    EXPECT_EQ(outs[0],
              R"({"id":"msg_cc-9","type":"message","role":"assistant","model":"claude-x","content":[)"
              R"({"type":"text","text":"Sure."},)"
              R"({"type":"tool_use","id":"c1","name":"obj","input":{"b":1,"a":[2]}},)"
              R"({"type":"tool_use","id":"c2","name":"list","input":[1,2]},)"
              R"({"type":"tool_use","id":"c3","name":"empty","input":{}},)"
              R"({"type":"tool_use","id":"c4","name":"bad","input":{}},)"
              R"({"type":"tool_use","id":"c5","name":"given","input":{"x":true}},)"
              R"({"type":"tool_use","id":"c6","name":"none","input":{}}],)"
              R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":20,"output_tokens":8}})");
    // Without an override the provider's own status stands.
    EXPECT_EQ(s.status_override(), std::nullopt);
    EXPECT_EQ(strell_core::json::to_text(sv::tool_call_extra_content("c1")), R"({"k":1})");

    // No id: a fresh one; no usage, no message: zeros and no content.
    const std::string bare = translate(R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"f"}}]}}]})", false);
    // The stop reason follows the provider's finish reason and not the content: none was given, so
    // it is end_turn even though the message holds a tool call.
    EXPECT_TRUE(std::regex_match(bare, std::regex(R"re(\{"id":"msg_cloud",.*"content":\[\{"type":"tool_use","id":"toolu_[0-9a-f]{32}","name":"f","input":\{\}\}\],"stop_reason":"end_turn",.*"usage":\{"input_tokens":0,"output_tokens":0\}\})re")))
        << bare;
    // An empty list of choices is an answer without content, while a body that has no such list is
    // an error, as the next test shows.
    EXPECT_EQ(translate(R"({"choices":[]})", false, "m"),
              R"({"id":"msg_cloud","type":"message","role":"assistant","model":"m","content":[],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})");
    sv::clear_extra_content_cache();
}

TEST(AnthropicReplyStream, WholeBodiesThatAreNoAnswer) {
    struct Case {
        std::string body;
        std::string expected;
        // Unset where the body is passed on and the provider's status stays.
        std::optional<std::uint16_t> status;
    };
    // Text that is not JSON goes through as it came, while JSON that carries an error or has no
    // choices becomes an Anthropic error with status 502. The error type comes from what the
    // provider said: code 429 gives rate_limit_error, and a message about the context length gives
    // invalid_request_error with "prompt is too long" put in front. An error already in
    // Anthropic's form keeps its type and message.
    const Case cases[] = {
        {"data: not json at all", "data: not json at all", std::nullopt},
        {"", "", std::nullopt},
        // A provider's error under a success status is an Anthropic error.
        {R"({"error":{"message":"quota exceeded","code":429}})",
         R"({"type":"error","error":{"type":"rate_limit_error","message":"quota exceeded"}})", 502},
        {R"({"error":{"message":"context length exceeded"}})",
         R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: context length exceeded"}})",
         502},
        {R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})",
         R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})", 502},
        {R"({"object":"chat.completion"})",
         R"({"type":"error","error":{"type":"api_error","message":")" + std::string(an::kNoChoices) + R"("}})", 502},
        {"[1,2]", R"({"type":"error","error":{"type":"api_error","message":")" + std::string(an::kNoChoices) + R"("}})",
         502},
    };
    for (const auto& c : cases) {
        an::AnthropicReplyStream s("m", false);
        const auto outs = feed(s, {c.body});
        EXPECT_EQ(joined(outs), c.expected) << c.body;
        // An empty body must give no output, which feed leaves out of its list, so the count is 0
        // there and 1 elsewhere.
        EXPECT_EQ(outs.size(), c.expected.empty() ? 0u : 1u);
        EXPECT_EQ(s.status_override(), c.status) << c.body;
    }
}

TEST(AnthropicStopReason, FromChatFinishReasons) {
    // A missing reason and a STOP in capitals end as end_turn, just as stop does, so an odd
    // spelling does not turn a finished reply into a failure. Both names for a call, tool_calls
    // and function_call, give tool_use.
    const std::pair<std::optional<std::string_view>, std::string_view> cases[] = {
        {"length", "max_tokens"},      {"tool_calls", "tool_use"}, {"function_call", "tool_use"},
        {"content_filter", "refusal"}, {"stop", "end_turn"},       {"STOP", "end_turn"},
        {std::nullopt, "end_turn"},
    };
    for (const auto& [reason, expected] : cases) EXPECT_EQ(an::anthropic_stop_reason(reason), expected);
}

}  // namespace
