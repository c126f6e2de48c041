// An agent run in the desktop role against the Zenoh test router: the
// analytics it kept from an earlier run leave on the analytics key at the
// first telemetry tick, at most ten messages of fifty, the rest kept; what
// went out over a session that reaches its router is not kept at the end.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <future>
#include <thread>

#include "core/daemon/agent.hpp"
#include "core/settings/paths.hpp"
#include "core/base/rfc3339.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/session.hpp"
#include "core/telemetry/analytics.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/zenoh_router.hpp"

namespace analytics_run_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace sc = strell_core;
using namespace std::chrono_literals;

const std::string kAnalyticsKey = "vexel/devices/d1/analytics";

class DesktopAnalytics : public ::testing::Test {
protected:
    strell_test_support::ScopedEnv serve_port{"TARNWICK_SERVE_PORT", "0"};
    strell_test_support::TempDir dir{"desktop-analytics"};
    fs::path root = dir / "root";
    strell_test_support::ZenohRouter router{[] {
        strell_test_support::ZenohRouterOptions o;
        o.usrpwd = std::make_pair(std::string("dev"), std::string("s3cret"));
        return o;
    }()};
    sc::runtime::Runtime rt;
    sc::daemon::StatusWatch status{sc::daemon::default_status_snapshot(false)};
    std::pair<sc::daemon::RequestSender, sc::daemon::RequestReceiver> channel = sc::daemon::request_channel();
    std::future<sc::Result<void>> run;

    DesktopAnalytics() {
        sc::state::Session s;
        s.identity = {"d1", "key", "http://127.0.0.1:9", std::string("Desk"), std::nullopt};
        s.transport = {"zenoh", {router.endpoint("tcp")}, "dev", "s3cret"};
        s.created_unix = 1'700'000'000;
        EXPECT_TRUE(sc::state::save_session(sc::paths::session_file(root), s));
        sc::state::DesiredState desired;
        desired.analytics_enabled = true;
        desired.analytics_generation = 3;
        desired.telemetry_interval_secs = 3600;  // the first tick only
        EXPECT_TRUE(sc::state::save_desired_state(desired, root));
    }
    ~DesktopAnalytics() override {
        if (!run.valid()) return;
        (void)rt.block_on(channel.first.send(sc::daemon::local::Shutdown{}));
        run.wait_for(20s);
    }

    // Events an earlier run left, each of generation 3 and a minute old.
    void keep_from_earlier_run(std::size_t n) {
        sc::telemetry::AnalyticsState kept;
        kept.device = "d1";
        for (std::size_t i = 0; i < n; ++i) {
            auto e = sc::telemetry::new_analytics_event("e" + std::to_string(i), std::chrono::system_clock::now() - 1min);
            e.event_id = "id-" + std::to_string(i);
            sc::telemetry::push_analytics_event(kept, std::move(e), 3);
        }
        sc::telemetry::save_analytics_state(kept, root);
    }

    void start() {
        sc::daemon::AgentSettings settings;
        settings.pipe_path.dir = dir.path();
        settings.pipe_path.socket = dir / "agent.sock";
        settings.pipe_path.lock = dir / "agent.lock";
        settings.pipe.claim_retries = 0;
        settings.refresh_model_offers = nullptr;
        sc::daemon::AgentEnv env{root, status, channel.first, /*headless=*/false};
        run = asio::co_spawn(rt.executor(),
                             sc::daemon::run_daemon(rt.blocking(), std::move(env), std::move(channel.second), settings),
                             asio::use_future);
    }

    std::vector<std::string> sent() const {
        std::vector<std::string> out;
        for (const auto& p : router.puts())
            if (p.key == kAnalyticsKey) out.push_back(p.payload);
        return out;
    }
    std::size_t still_queued() const {
        return sc::telemetry::load_unsent_analytics(root).queue.size();
    }
};

TEST_F(DesktopAnalytics, OneKeptEventGoesOutAsTheBareEnvelope) {
    keep_from_earlier_run(1);
    const auto kept = sc::telemetry::load_unsent_analytics(root).queue.front();
    start();
    ASSERT_TRUE(strell_test_support::eventually([&] { return !sent().empty(); }, 60s, 20ms));
    const std::string want = R"({"event":"e0","event_id":"id-0","occurred_at":")" + kept.occurred_at +
                             R"(","schema_version":1,"release":"2.5.3","consent_generation":3,"properties":{}})";
    EXPECT_EQ(sent()[0], want);
    EXPECT_TRUE(strell_test_support::eventually([&] { return still_queued() == 0; }, 10s, 20ms));
}

TEST_F(DesktopAnalytics, WhatWentOutWhileConnectedIsNotQueuedAgainAtTheEnd) {
    keep_from_earlier_run(1);
    start();
    ASSERT_TRUE(strell_test_support::eventually([&] { return !sent().empty(); }, 60s, 20ms));
    ASSERT_TRUE(strell_test_support::eventually([&] { return still_queued() == 0; }, 10s, 20ms));
    ASSERT_TRUE(rt.block_on(channel.first.send(sc::daemon::local::Shutdown{})));
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(run.get());
    EXPECT_EQ(still_queued(), 0u);
}

TEST_F(DesktopAnalytics, SevenHundredLeaveAsTenMessagesOfFiftyAndTwoHundredStay) {
    keep_from_earlier_run(700);
    start();
    ASSERT_TRUE(strell_test_support::eventually([&] { return sent().size() >= 10; }, 60s, 20ms));
    ASSERT_TRUE(strell_test_support::eventually([&] { return still_queued() == 200; }, 10s, 20ms)) << still_queued();
    const auto messages = sent();
    ASSERT_EQ(messages.size(), 10u);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto events = boost::json::parse(messages[i]).as_object().at("events").as_array();
        ASSERT_EQ(events.size(), 50u);
        EXPECT_EQ(events[0].as_object().at("event_id").as_string(), "id-" + std::to_string(i * 50));
    }
}

}  // namespace
}  // namespace analytics_run_test
