// The daily refresh of the published list of models' refused settings,
// against a stand-in for the artifact store.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <mutex>

#include "core/log/capture.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serve/list_fetch.hpp"
#include "core/serve/refusals.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace sv = strell_core::serve;
namespace asio = boost::asio;
using strell_core::log::Capture;
using strell_core::log::Level;
using strell_test_support::HttpStandIn;
using strell_test_support::ScopedEnv;
using strell_test_support::StandInReply;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "strell_core::serve::refusals";
constexpr std::string_view kNotFetched = "the store's list of models' refused settings not fetched";
constexpr std::string_view kTook = "took a newer list of models' refused settings";

class Pieces final : public sv::ReplyStream {
public:
    explicit Pieces(std::deque<std::string> p) : pieces_(std::move(p)) {}
    asio::awaitable<bool> next(std::string& out) override {
        if (pieces_.empty()) co_return false;
        out = std::move(pieces_.front());
        pieces_.pop_front();
        co_return true;
    }

private:
    std::deque<std::string> pieces_;
};

// Answers each GET with the next scripted reply; remembers the URLs.
class Store final : public sv::ListFetcher {
public:
    struct Answer {
        std::uint16_t status = 200;
        std::deque<std::string> body;
        bool hang = false;
    };
    asio::awaitable<strell_core::Result<sv::FetchedReply>> get(std::string url) override {
        Answer a;
        {
            std::lock_guard lock(mu);
            urls.push_back(url);
            asked_at.push_back(std::chrono::steady_clock::now());
            if (!answers.empty()) {
                a = std::move(answers.front());
                answers.pop_front();
            }
        }
        if (a.hang) {
            asio::steady_timer t(co_await asio::this_coro::executor, 1h);
            co_await t.async_wait(asio::use_awaitable);
        }
        co_return sv::FetchedReply{a.status, std::make_unique<Pieces>(std::move(a.body))};
    }
    std::size_t asked() {
        std::lock_guard lock(mu);
        return urls.size();
    }
    std::mutex mu;
    std::deque<Answer> answers;
    std::vector<std::string> urls;
    std::vector<std::chrono::steady_clock::time_point> asked_at;
};

std::string list(std::string_view fetched) {
    return R"({"fetched":")" + std::string(fetched) + R"(","providers":{"openai":["o1"]}})";
}

struct Refresh : ::testing::Test {
    strell_core::runtime::Runtime rt;
    ScopedEnv base{"TARNWICK_ARTIFACT_BASE", "http://127.0.0.1:9/store/"};
    std::shared_ptr<sv::RefusedSettings> store = std::make_shared<sv::RefusedSettings>(std::nullopt);
    std::shared_ptr<Store> artifacts = std::make_shared<Store>();
    Capture logs{kTarget};

    void once(sv::RefusedListRefresh settings = sv::RefusedListRefresh()) {
        rt.block_on(sv::refresh_refused_settings_once(store, artifacts, settings));
    }
};

TEST_F(Refresh, TakesNewerListsOnly) {
    artifacts->answers = {{200, {list("2024-05-01")}}, {200, {list("2024-05-01")}}, {200, {list("2024-05-01b")}},
                          {200, {list("2024-04")}}};
    const auto before = strell_core::runtime::unix_seconds_now();
    once();
    EXPECT_TRUE(logs.contains(Level::Info, kTook, {{"fetched", "2024-05-01"}})) << logs.text();
    once();
    EXPECT_EQ(logs.count(kTook), 1u);  // the same list again: nothing
    once();
    EXPECT_TRUE(logs.contains(Level::Info, kTook, {{"fetched", "2024-05-01b"}}));
    once();
    EXPECT_EQ(logs.count(kTook), 2u);
    EXPECT_EQ(logs.count(kNotFetched), 0u);
    EXPECT_EQ(sv::read_refused_settings(*store), "2024-05-01b");

    const std::string& url = artifacts->urls.front();
    const std::string prefix = "http://127.0.0.1:9/store/index/refused-settings.v1.json?cb=";
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    const auto cb = std::stoull(url.substr(prefix.size()));
    EXPECT_GE(cb, before);
    EXPECT_LE(cb, before + 5);
}

TEST_F(Refresh, FailuresAreLoggedAtDebug) {
    const std::string padded = list("2025") + std::string(sv::kRefusedListMaxBytes - list("2025").size(), ' ');
    artifacts->answers = {{404, {"missing"}}, {200, {padded.substr(0, 100), padded.substr(100) + " "}}, {200, {padded}}};
    once();
    EXPECT_TRUE(logs.contains(Level::Debug, kNotFetched)) << logs.text();
    once();
    EXPECT_TRUE(logs.contains(Level::Debug, kNotFetched,
                              {{"error", artifacts->urls[1] + " exceeds 1048576 bytes"}}))
        << logs.text();
    once();  // exactly the limit is taken
    EXPECT_EQ(sv::read_refused_settings(*store), "2025");

    artifacts->answers = {{200, {}, true}};
    const sv::RefusedListRefresh quick{std::chrono::milliseconds(50), std::chrono::milliseconds(1)};
    once(quick);
    EXPECT_EQ(logs.count(kNotFetched), 3u);
}

TEST_F(Refresh, TriesAgainAPeriodAfterEachAttempt) {
    // A failure, the list, then a store that never answers: the third
    // request shows that a success, too, is followed by another attempt.
    artifacts->answers = {{500, {}}, {200, {list("x")}}, {200, {}, true}};
    const sv::RefusedListRefresh often{std::chrono::hours(1), 20ms};
    rt.block_on([](std::shared_ptr<sv::RefusedSettings> s, std::shared_ptr<Store> a,
                   sv::RefusedListRefresh settings) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer limit(co_await asio::this_coro::executor, 60s);
        auto task = sv::refresh_refused_settings_list(s, a, settings);
        auto third_asked = [](std::shared_ptr<Store> store) -> asio::awaitable<void> {
            asio::steady_timer poll(co_await asio::this_coro::executor);
            while (store->asked() < 3) {
                poll.expires_after(5ms);
                co_await poll.async_wait(asio::use_awaitable);
            }
        }(a);
        auto wait = limit.async_wait(asio::use_awaitable);
        (void)co_await (std::move(task) || std::move(third_asked) || std::move(wait));
    }(store, artifacts, often));
    EXPECT_EQ(sv::read_refused_settings(*store), "x");
    ASSERT_EQ(artifacts->urls.size(), 3u);
    for (std::size_t i = 1; i < 3; ++i)
        EXPECT_GE(artifacts->asked_at[i] - artifacts->asked_at[i - 1], often.period) << "attempt " << i + 1;
}

// The agent's own fetcher over the HTTP client: a list is taken from the
// store, and a body that breaks off is a failed fetch, not the end of the
// refresh.
TEST(RefreshOverHttp, TakesTheStoresListAndSurvivesABrokenBody) {
    strell_core::runtime::Runtime rt;
    HttpStandIn artifacts;
    ScopedEnv base{"TARNWICK_ARTIFACT_BASE", artifacts.base_url() + "/a"};
    int asked = 0;
    artifacts.on("GET", "/a/index/refused-settings.v1.json", [&asked](const auto&) {
        if (asked++ == 0) return StandInReply::status(200).length(500).send(R"({"fetched":)").reset();
        return StandInReply::json(list("2026-01"));
    });
    auto store = std::make_shared<sv::RefusedSettings>(std::nullopt);
    auto client = sv::list_fetch_client();
    ASSERT_TRUE(client);
    auto fetcher = sv::http_list_fetcher(std::move(*client));
    Capture logs{kTarget};
    rt.block_on(sv::refresh_refused_settings_once(store, fetcher, {}));
    EXPECT_TRUE(logs.contains(Level::Debug, kNotFetched)) << logs.text();
    EXPECT_EQ(sv::read_refused_settings(*store), "");
    rt.block_on(sv::refresh_refused_settings_once(store, fetcher, {}));
    EXPECT_EQ(sv::read_refused_settings(*store), "2026-01") << logs.text();
    EXPECT_EQ(artifacts.requests().size(), 2u);
}

}  // namespace
