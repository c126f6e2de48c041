// The services the gateway and the engine runner share: the loopback client,
// prompt sizes and the start of an upstream request.

#include <boost/json/parse.hpp>

#include "core/http/local_client.hpp"
#include "core/http/request_note.hpp"
#include "tests/core/http/harness.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::http::test {
namespace {

using strell_test_support::HttpStandIn;
using strell_test_support::ScopedEnv;
using strell_test_support::StandInReply;

TEST(PromptText, CharactersAreCountedOverEveryApisBody) {
    struct Case {
        const char* name;
        const char* body;
        std::uint64_t chars;
    };
    const Case cases[] = {
        {"chat, strings", R"({"messages":[{"role":"user","content":"hello"},{"role":"assistant","content":"hi"}]})", 7},
        {"chat, parts", R"({"messages":[{"content":[{"type":"text","text":"abc"},{"type":"image_url","image_url":{"url":"x"}},{"type":"text","text":"de"}]}]})", 5},
        {"completions", R"({"prompt":"four"})", 4},
        {"anthropic with system", R"({"system":"be brief","messages":[{"content":[{"type":"text","text":"hey"}]}]})", 11},
        {"anthropic system blocks", R"({"system":[{"type":"text","text":"ab"}],"messages":[]})", 2},
        {"responses, strings", R"({"input":"question","instructions":"rules"})", 13},
        {"responses, items", R"({"input":[{"role":"user","content":"abc"},{"role":"user","content":[{"type":"input_text","text":"de"}]}]})", 5},
        {"accented letters count once", R"({"prompt":"caf\u00e9s"})", 5},
        {"wrong types count 0", R"({"messages":"x","prompt":5,"system":null,"input":true})", 0},
        {"not an object", R"([1,2])", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(prompt_text_chars(boost::json::parse(c.body)), c.chars);
    }
    // Six bytes of UTF-8, five characters.
    EXPECT_EQ(content_text_chars(boost::json::value("h\xc3\xa9llo")), 5u);
}

class LocalClientTest : public HttpClientTest {};

TEST_F(LocalClientTest, OneLoopbackClientWithItsLimitsAndNoProxy) {
    ScopedEnv https("HTTPS_PROXY", "http://127.0.0.1:9"), http("HTTP_PROXY", "http://127.0.0.1:9"),
        all("ALL_PROXY", "http://127.0.0.1:9");
    const Client& client = shared_local_http_client();
    EXPECT_EQ(&client, &shared_local_http_client());
    EXPECT_FALSE(client.settings().proxy);
    EXPECT_EQ(client.settings().connect_timeout, 10s);
    EXPECT_EQ(client.settings().read_timeout, 600s);
    EXPECT_FALSE(client.settings().deadline);

    HttpStandIn engine;
    engine.on("GET", "/health", StandInReply::text("ok"));
    Fetched f = fetch(client, get(engine.base_url("localhost") + "/health"));
    ASSERT_FALSE(f.error) << f.error->text();
    EXPECT_EQ(f.body, "ok");
}

}  // namespace
}  // namespace strell_core::http::test
