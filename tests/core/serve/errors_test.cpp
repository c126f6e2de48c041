// The gateway's own error replies and the replies made from a destination's
// failed answer.

#include "core/serve/errors.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/json/write.hpp"
#include "core/serve/forward/failed_reply.hpp"

namespace {

namespace sv = strell_core::serve;
using sv::HeaderList;

// An empty context means no Origin was sent, so the replies below carry Vary but no allow header.
const sv::OriginContext kNoOrigin{};

TEST(ErrorReply, TypesByStatusInBothShapes) {
    // The columns are the status, the type in the OpenAI shape and the type in the Anthropic
    // shape. The first shape folds every 4xx listed into invalid_request_error; the second tells
    // most of them apart, but 408 falls back to api_error, and 503 and 529 share overloaded_error.
    const std::tuple<std::uint16_t, std::string_view, std::string_view> cases[] = {
        {503, "unavailable", "overloaded_error"},        {529, "server_error", "overloaded_error"},
        {502, "server_error", "api_error"},              {500, "server_error", "api_error"},
        {404, "invalid_request_error", "not_found_error"}, {408, "invalid_request_error", "api_error"},
        {413, "invalid_request_error", "request_too_large"}, {400, "invalid_request_error", "invalid_request_error"},
        {401, "invalid_request_error", "authentication_error"}, {403, "invalid_request_error", "permission_error"},
        {429, "invalid_request_error", "rate_limit_error"},
    };
    for (const auto& [status, openai, anthropic] : cases) {
        sv::Reply o = sv::error_reply(false, status, "m", kNoOrigin);
        // Bodies are compared as text, so the member order counts: the message comes first in one
        // shape and the type in the other.
        EXPECT_EQ(o.body, R"({"error":{"message":"m","type":")" + std::string(openai) + R"("}})") << status;
        sv::Reply a = sv::error_reply(true, status, "m", kNoOrigin);
        EXPECT_EQ(a.body, R"({"type":"error","error":{"type":")" + std::string(anthropic) + R"(","message":"m"}})")
            << status;
        EXPECT_EQ(a.status, status);
        EXPECT_EQ(a.headers, (HeaderList{{"content-type", "application/json"}, {"Vary", "Origin"}}));
    }
}

TEST(PlainErrorReply, AnthropicShapeCarriesTheStandInText) {
    // The Anthropic shape drops the caller's message and uses a fixed text chosen by status, while
    // the OpenAI shape passes the message on.
    EXPECT_EQ(sv::plain_error_reply(true, 403, "anything", kNoOrigin).body,
              R"({"type":"error","error":{"type":"permission_error","message":"no allowed destination for this request"}})");
    EXPECT_EQ(sv::plain_error_reply(false, 403, "anything", kNoOrigin).body,
              R"({"error":{"message":"anything","type":"invalid_request_error"}})");
    EXPECT_EQ(sv::plain_error_reply(true, 404, "x", kNoOrigin).body,
              R"({"type":"error","error":{"type":"not_found_error","message":"Not Found"}})");
    EXPECT_EQ(sv::anthropic_status_error_body(502), R"({"type":"error","error":{"type":"api_error","message":"the model did not answer"}})");
    EXPECT_EQ(sv::anthropic_status_error_body(503),
              R"({"type":"error","error":{"type":"overloaded_error","message":"no model on this device can serve this request"}})");
    // A status without a text of its own still gives a valid body, with the plain message "error".
    EXPECT_EQ(sv::anthropic_status_error_body(599), R"({"type":"error","error":{"type":"api_error","message":"error"}})");
}

TEST(PeerGateReply, EmptyWithItsHeaderOnly) {
    // With no body and no content type, the x-vexel-peer-gate header is what tells a caller why it
    // got this 503.
    sv::Reply r = sv::peer_gate_reply(kNoOrigin);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers, (HeaderList{{"x-vexel-peer-gate", "model-not-offered"}, {"Vary", "Origin"}}));
}

TEST(AnthropicErrorFromUpstream, MessagesCodesAndContextErrors) {
    // Returns "none" when there is no conversion, so both outcomes can be compared as strings.
    auto convert = [](std::uint16_t status, std::string_view body) -> std::string {
        auto out = sv::anthropic_error_from_upstream(status, boost::json::parse(body));
        return out ? strell_core::json::to_text(*out) : "none";
    };
    // The phrase is found whatever its case, and the message gets the "prompt is too long" prefix
    // while keeping its own spelling.
    EXPECT_EQ(convert(500, R"({"error":{"message":"The CONTEXT LENGTH was exceeded","code":400}})"),
              R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: The CONTEXT LENGTH was exceeded"}})");
    // A code given as a string is not used, so the type follows the 502. In the next case the code
    // is a number, and 429 wins over the reply's 500.
    EXPECT_EQ(convert(502, R"({"error":{"message":"busy","code":"429"}})"),
              R"({"type":"error","error":{"type":"api_error","message":"busy"}})");
    // The message and code may also sit at the top level, without an "error" object around them.
    EXPECT_EQ(convert(500, R"({"message":"slow down","code":429})"),
              R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})");
    // 1000 can't be an HTTP status, so the reply's own 500 decides the type.
    EXPECT_EQ(convert(500, R"({"error":{"message":"x","code":1000}})"),
              R"({"type":"error","error":{"type":"api_error","message":"x"}})");
    // Nothing is converted when the message isn't a string, or, as in the next case, when the body
    // already has the Anthropic shape.
    EXPECT_EQ(convert(400, R"({"error":{"message":7}})"), "none");
    EXPECT_EQ(convert(400, R"({"type":"error","error":{"type":"x","message":"y"}})"), "none");
}

TEST(UpstreamErrorReply, OpenAIClientsGetAnErrorObject) {
    struct Case {
        std::uint16_t status;
        std::optional<std::string> content_type;
        std::string body;
        std::string expected;
    };
    // Error strings are cut to 200 characters, not bytes. The last case shows it: 199 letters and
    // the first two-byte accented letter are kept, 201 bytes in all, and the second one is
    // dropped.
    const std::string s300(300, 'e');
    // An error object that has a message passes unchanged, and an array yields its first element.
    // An error string has its runs of whitespace collapsed and its ends trimmed before it is
    // wrapped. Anything else, including an error object without a message, gets a sentence built
    // from the status and its standard phrase.
    const Case cases[] = {
        {429, "text/plain", R"({"error":{"message":"slow","type":"rate"}, "x": 1})",
         R"({"error":{"message":"slow","type":"rate"}, "x": 1})"},  // byte for byte
        {400, std::nullopt, R"([{"error":{"message":"first"}},{"error":{"message":"second"}}])",
         R"({"error":{"message":"first"}})"},
        {400, std::nullopt, "{\"error\":\"  too\\t many \\n\\n  spaces  \"}",
         R"({"error":{"message":"too many spaces","type":"invalid_request_error"}})"},
        {502, "text/html", "<html>bad</html>",
         R"({"error":{"message":"the destination answered 502 Bad Gateway","type":"server_error"}})"},
        {429, std::nullopt, R"({"error":{"code":12}})",
         R"({"error":{"message":"the destination answered 429 Too Many Requests","type":"invalid_request_error"}})"},
        {503, std::nullopt, "", R"({"error":{"message":"the destination answered 503 Service Unavailable","type":"unavailable"}})"},
        {599, std::nullopt, "x",
         R"({"error":{"message":"the destination answered 599 <unknown status code>","type":"server_error"}})"},
        {500, std::nullopt, "{\"error\":\"" + s300 + "\"}",
         R"({"error":{"message":")" + std::string(200, 'e') + R"(","type":"server_error"}})"},
        {500, std::nullopt, "{\"error\":\"" + std::string(199, 'a') + "\xc3\xa9\xc3\xa9\"}",
         R"({"error":{"message":")" + std::string(199, 'a') + "\xc3\xa9" + R"(","type":"server_error"}})"},
    };
    for (const Case& c : cases) {
        // FailedReply is filled by position and takes the content type before the status, the
        // reverse of Case.
        sv::Reply r = sv::upstream_error_reply(sv::FailedReply{c.content_type, c.status, c.body}, kNoOrigin, false);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.expected) << c.body;
        // The type describes the body sent, so it is JSON even where the destination said
        // text/html.
        EXPECT_EQ(*r.headers.first("content-type"), "application/json");
    }
}

TEST(UpstreamErrorReply, AnthropicClientsGetTheirShapeOrTheBodyAsItCame) {
    sv::Reply converted = sv::upstream_error_reply(
        sv::FailedReply{"application/json", 404, R"({"error":{"message":"no such model"}})"}, kNoOrigin, true);
    EXPECT_EQ(converted.body, R"({"type":"error","error":{"type":"not_found_error","message":"no such model"}})");
    EXPECT_EQ(converted.headers, (HeaderList{{"content-type", "application/json"}, {"Vary", "Origin"}}));

    // HTML can't be converted, so the body goes out as it came. No content type was received, and
    // none is made up.
    sv::Reply raw = sv::upstream_error_reply(sv::FailedReply{std::nullopt, 502, "<html>"}, kNoOrigin, true);
    EXPECT_EQ(raw.body, "<html>");
    EXPECT_EQ(raw.headers, (HeaderList{{"Vary", "Origin"}}));
}

TEST(SyntheticFailedReplies, Bodies) {
    EXPECT_EQ(sv::engine_unavailable_reply("no build").body,
              R"({"error":{"message":"Strell's model engine can't run: no build","type":"engine_unavailable"}})");
    EXPECT_EQ(sv::engine_unavailable_reply("x").status, 503);
    EXPECT_EQ(sv::stored_response_reply().status, 400);
    // The estimate of 2000 tokens fits the 8000 letters at four bytes per token; counting the 2000
    // blank bytes as well would give 2500.
    std::string body = std::string(8000, 'a') + std::string(1000, ' ') + std::string(1000, '\n');
    sv::FailedReply ctx = sv::context_size_reply(body, 4096);
    EXPECT_EQ(ctx.body, R"({"error":{"code":400,"message":"request (about 2000 tokens) exceeds the available context size (4096 tokens) of the model on this computer","type":"exceed_context_size_error"}})");
    EXPECT_EQ(ctx.content_type, "application/json");
    // The check has to recognise the reply built above, so the wording of the two must change
    // together.
    EXPECT_TRUE(sv::is_context_size_error(ctx.body));
    // The check looks for the phrase in raw text, so the body need be neither JSON nor valid
    // UTF-8. "Context length", which the Anthropic conversion accepts, does not count here.
    EXPECT_TRUE(sv::is_context_size_error("it exceeds the available context size \xff"));
    EXPECT_FALSE(sv::is_context_size_error("context length"));
}

}  // namespace
