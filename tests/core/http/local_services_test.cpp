// The services the gateway and the engine runner share: the loopback client,
// the body budget, prompt sizes and the start of an upstream request.

#include <boost/json/parse.hpp>

#include "core/http/body_budget.hpp"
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

TEST(BodyBudget, SizesRoundUpToWholeKibAndTheBudgetFollowsTheRequestLimit) {
    struct Case {
        std::uint64_t bytes, kib;
    };
    for (const auto& c : {Case{0, 1}, Case{1, 1}, Case{1024, 1}, Case{1025, 2}, Case{1 << 20, 1024}}) {
        EXPECT_EQ(body_kib(c.bytes), c.kib) << c.bytes;
    }
    const std::uint64_t mib = 1 << 20;
    EXPECT_EQ(body_budget_kib(64 * mib), 262144u);
    EXPECT_EQ(body_budget_kib(128 * mib), 524288u);
    EXPECT_EQ(body_budget_kib(1 * mib), 262144u);  // never below 256 MiB
    EXPECT_EQ(body_budget_kib(~0ull), ~0ull / 1024);
}

TEST(BodyBudget, ReservationsTakeAtOnceOrRefuseAndGiveBackWhenDropped) {
    BodyBudget budget(10);
    auto a = budget.reserve(6 * 1024);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->kib(), 6u);
    EXPECT_EQ(budget.available_kib(), 4u);

    auto b = budget.reserve(5 * 1024);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), BodyRefusal::BudgetExhausted);
    EXPECT_EQ(budget.available_kib(), 4u);  // a refusal takes nothing

    {
        auto moved = std::move(*a);
        EXPECT_EQ(budget.available_kib(), 4u);
    }
    EXPECT_EQ(budget.available_kib(), 10u);
    EXPECT_TRUE(budget.reserve(10 * 1024));
}

TEST(BodyBudget, TheProcessWideBudgetRefusesTooLargeAndExhausted) {
    const std::uint64_t kib32 = std::uint64_t(1) << 32;
    auto huge = note_size_kib(kib32 * 1024);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), BodyRefusal::TooLarge);
    // The largest size that fits in 32 bits is no longer too large, only more
    // than the budget holds.
    auto big = note_size_kib((kib32 - 1) * 1024);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), BodyRefusal::BudgetExhausted);

    const std::uint64_t free = shared_body_budget().available_kib();
    EXPECT_EQ(free, body_budget_kib(64u << 20));
    auto all = note_size_kib(free * 1024);
    ASSERT_TRUE(all);
    auto one = note_size_kib(0);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error(), BodyRefusal::BudgetExhausted);
    { auto gone = std::move(*all); }
    EXPECT_TRUE(note_size_kib(0));
}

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
