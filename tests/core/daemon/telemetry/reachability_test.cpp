// The reachability watch over a real breaker, with the cloud providers'
// addresses pointed at loopback listeners: which keys are probed, which
// offline entries come back, where a proxy sends the probe, and how the
// running flag keeps to one watch at a time.

#include "core/daemon/telemetry/reachability.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>

#include "core/log/capture.hpp"
#include "core/runtime/pool_executor.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/gateway_client.hpp"
#include "tests/support/port_holder.hpp"
#include "tests/support/scoped_env.hpp"

namespace reachability_test {
namespace {

namespace dm = strell_core::daemon;
namespace sv = strell_core::serve;
namespace http = strell_core::http;
using namespace std::chrono_literals;
using strell_core::log::Capture;
using strell_core::log::Level;
using strell_test_support::HangingListener;
using strell_test_support::ScopedEnv;

constexpr const char* kReset = "reachable again after being offline";

// A loopback listener whose connections wait in its queue until the test
// counts them.
class CountingListener {
public:
    CountingListener() { ::fcntl(listener_.fd(), F_SETFL, O_NONBLOCK); }

    std::string address() const { return "127.0.0.1:" + std::to_string(listener_.port()); }

    struct Counted {
        std::size_t made = 0;
        std::size_t closed_empty = 0;  // closed by their maker with nothing sent
    };
    // Takes every connection made so far.
    Counted take() {
        Counted c;
        for (int conn; (conn = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;
             ::close(conn)) {
            ++c.made;
            char byte = 0;
            if (::recv(conn, &byte, 1, 0) == 0) ++c.closed_empty;
        }
        return c;
    }

private:
    strell_test_support::PortHolder listener_{0, 16};
};

// The proxy variables a developer's or a runner's environment may hold.
struct NoProxies {
    ScopedEnv vars[7] = {{"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt},
                         {"http_proxy", std::nullopt},  {"ALL_PROXY", std::nullopt},   {"all_proxy", std::nullopt},
                         {"NO_PROXY", std::nullopt}};
};

struct Watch : ::testing::Test {
    NoProxies no_proxies;
    strell_core::runtime::Runtime rt;
    std::shared_ptr<sv::Breaker> breaker = std::make_shared<sv::Breaker>(30s, 3);
    CountingListener answering;
    HangingListener hanging;
    std::uint16_t refusing = strell_test_support::free_tcp_port();
    ScopedEnv anthropic{"TARNWICK_ANTHROPIC_BASE", "http://" + answering.address() + "/v1"};
    ScopedEnv openai{"TARNWICK_OPENAI_BASE", "http://127.0.0.1:" + std::to_string(refusing) + "/v1"};
    ScopedEnv mistral{"TARNWICK_MISTRAL_BASE", "http://127.0.0.1:" + std::to_string(hanging.port()) + "/v1"};
    // A name no resolver can look up: the lookup fails without asking a name
    // server.
    ScopedEnv deepseek{"TARNWICK_DEEPSEEK_BASE", std::string("https://bad..host/v1")};
    dm::ReachabilityWatch watch{breaker, std::make_shared<std::atomic<bool>>(false), 1500ms};

    // A failure as forwarding records it, while the device looks offline or not.
    void failed(const std::string& key, bool offline) {
        sv::breaker_record_failure(*breaker, key, std::nullopt, std::nullopt, sv::FailureClass::Outage, offline,
                                   std::chrono::steady_clock::now());
    }
    void run_watch() { rt.block_on(dm::watch_reachability(watch)); }
};

TEST_F(Watch, OfflineEntriesOfProvidersThatAnswerAreResetAndNothingElse) {
    CountingListener peer;
    const std::string json_key = R"({"rule":"r1","dest":{"kind":"key","key_id":"k","provider":"anthropic","model":"m"}})";
    const struct {
        std::string key;
        bool offline;
        bool reset;
    } cases[] = {
        {"cloud:openai:m", true, true},  // refused: an answer all the same
        {"cloud:anthropic:m1", true, true},
        {"cloud:anthropic:m2", true, true},
        {json_key, true, true},
        {"cloud:anthropic:m3", false, false},  // not opened for being offline
        {"cloud:deepseek:m", true, false},     // the name doesn't resolve
        {"cloud:mistral:m", true, false},      // no answer within the limit
        {"cloud:nobody:m", true, false},
        {"cloud:anthropic", true, false},  // no model: names no destination
        {"local", true, false},
        {"peer:http://" + peer.address(), true, false},
    };
    for (const auto& c : cases) failed(c.key, c.offline);
    Capture logs{"strell_core::daemon::metrics"};
    run_watch();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(breaker->entry(c.key).has_value(), !c.reset);
        EXPECT_EQ(logs.contains(Level::Info, kReset, {{"destination", c.key}}), c.reset);
    }
    EXPECT_EQ(logs.count(kReset), 4u) << logs.text();
    const auto probed = answering.take();
    EXPECT_EQ(probed.made, 1u) << "one probe for the provider's keys";
    EXPECT_EQ(probed.closed_empty, 1u) << "closed at once, nothing sent";
    EXPECT_EQ(peer.take().made, 0u) << "a peer is never probed";
}

TEST_F(Watch, AProviderBehindTheProxyCountsOnceTheProxyAnswers) {
    ScopedEnv proxy{"HTTPS_PROXY", "http://" + answering.address()};
    failed("cloud:deepseek:m", true);
    Capture logs{"strell_core::daemon::metrics"};
    run_watch();
    EXPECT_FALSE(breaker->entry("cloud:deepseek:m"));
    EXPECT_TRUE(logs.contains(Level::Info, kReset, {{"destination", "cloud:deepseek:m"}}));
    EXPECT_EQ(answering.take().made, 1u);
}

TEST_F(Watch, OneRunsAtATimeAndNoneForAnEmptyBreaker) {
    const auto ex = strell_core::runtime::own_strand(rt.executor());
    EXPECT_FALSE(dm::start_reachability_watch(ex, watch));
    EXPECT_FALSE(watch.running->load());

    // The probe of a provider that never answers keeps the watch running
    // for its whole limit.
    watch.probe_limit = 500ms;
    failed("cloud:mistral:m", true);
    ASSERT_TRUE(dm::start_reachability_watch(ex, watch));
    EXPECT_TRUE(watch.running->load());
    EXPECT_FALSE(dm::start_reachability_watch(ex, watch)) << "a second round while one runs";
    ASSERT_TRUE(strell_test_support::eventually([&] { return !watch.running->load(); }, 20s));
    EXPECT_TRUE(breaker->entry("cloud:mistral:m"));
    EXPECT_TRUE(dm::start_reachability_watch(ex, watch)) << "the next round starts another";
    EXPECT_TRUE(strell_test_support::eventually([&] { return !watch.running->load(); }, 20s));
}

TEST(ProbeTarget, GoesWhereTheHttpClientWouldConnect) {
    NoProxies no_proxies;
    ScopedEnv anthropic{"TARNWICK_ANTHROPIC_BASE", std::string("https://api.anthropic.example/v1")};
    ScopedEnv openai{"TARNWICK_OPENAI_BASE", std::string("https://api.openai.example:8443/v1")};
    ScopedEnv mistral{"TARNWICK_MISTRAL_BASE", std::string("http://127.0.0.1:4321/v1")};
    ScopedEnv kimi{"TARNWICK_KIMI_BASE", std::string("http://kimi.example/v1")};
    http::ProxyConfig proxied;
    proxied.https = http::ProxySetting{"HTTPS_PROXY", "http://proxy.example:3128"};
    proxied.all = http::ProxySetting{"ALL_PROXY", "socks5://proxy.example:1080"};
    proxied.no_proxy = http::parse_no_proxy("openai.example");
    const http::ProxyConfig direct;
    using Target = std::optional<dm::ProbeTarget>;
    const struct {
        const char* key;
        const http::ProxyConfig* proxies;
        Target want;
    } cases[] = {
        {"cloud:anthropic:m", &direct, dm::ProbeTarget{"api.anthropic.example", 443}},
        {"cloud:anthropic:m", &proxied, dm::ProbeTarget{"proxy.example", 3128}},
        {"cloud:openai:m", &proxied, dm::ProbeTarget{"api.openai.example", 8443}},  // excluded by NO_PROXY
        {"cloud:mistral:m", &proxied, dm::ProbeTarget{"127.0.0.1", 4321}},          // loopback goes direct
        {"cloud:kimi:m", &direct, dm::ProbeTarget{"kimi.example", 80}},
        {"cloud:kimi:m", &proxied, std::nullopt},  // a proxy the client can't use either
        {"cloud:nobody:m", &direct, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + (c.proxies == &direct ? " direct" : " proxied"));
        EXPECT_EQ(dm::probe_target(c.key, *c.proxies), c.want);
    }
}

}  // namespace
}  // namespace reachability_test
