// One attempt to open the control session, against the test router: the
// command inbox it subscribes, the logging policy for failures (info for
// the first 30 s of a series, then warning) on a manual clock, and the limit
// on an attempt whose router never answers.

#include "core/daemon/control/control_session.hpp"

#include <gtest/gtest.h>

#include "core/log/capture.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/gateway_client.hpp"
#include "tests/support/zenoh_router.hpp"
#include "tests/support/patience.hpp"

namespace strell_core::daemon {
namespace {

using log::Capture;
using log::Level;
using strell_test_support::ZenohRouter;
using strell_test_support::ZenohRouterOptions;
using namespace std::chrono_literals;

// The user and password are the ones session_on fills in by default, so a login fails only where a
// test passes another password.
ZenohRouterOptions with_login() {
    ZenohRouterOptions o;
    o.usrpwd = std::make_pair(std::string("dev"), std::string("s3cret"));
    return o;
}

// An empty endpoint list is accepted here; the attempt then fails on its configuration before any
// router is asked.
state::Session session_on(std::vector<std::string> endpoints, std::string password = "s3cret") {
    state::Session s;
    s.identity.device_id = "d1";
    s.identity.api_key = "key";
    s.identity.api_url = "https://control.example";
    s.transport = {"zenoh", std::move(endpoints), "dev", std::move(password)};
    return s;
}

// The settings point at the fixture's own clock and failure clock, so repeated calls of open()
// within one test belong to one history of failures. Each test gets a new fixture and so begins
// without a series.
class OpenControlSession : public ::testing::Test {
protected:
    runtime::Runtime rt;
    runtime::ManualClock clock;
    FailureClock failures;
    ControlSessionSettings settings;
    // Both the daemon's and the transport's targets are captured, so an empty event list means
    // that neither of them logged.
    Capture logs{"strell_core::daemon", "strell_core::transport::zenoh"};

    OpenControlSession() {
        settings.clock = &clock;
        settings.failures = &failures;
        settings.zenoh.open_timeout = 2s;
        settings.zenoh.close_timeout = 1s;
    }

    std::optional<ControlChannel> open(std::optional<state::Session> session) {
        // Blocks until the attempt has ended. The session is taken by value and moved on, so a
        // test can go on using its own copy afterwards.
        return rt.block_on(open_control_session(std::move(session), settings));
    }
    // Counts only the retry message, in the order logged. Other warnings, such as a refused
    // subscription, don't show up in this list.
    std::vector<Level> failure_levels() const {
        std::vector<Level> out;
        for (const auto& e : logs.events())
            if (e.message == "zenoh connect failed; will retry") out.push_back(e.level);
        return out;
    }
};

TEST_F(OpenControlSession, WithoutASessionNothingIsTriedOrLogged) {
    EXPECT_FALSE(open(std::nullopt));
    EXPECT_TRUE(logs.events().empty()) << logs.text();
}

TEST_F(OpenControlSession, SubscribesTheInboxAndHandsItsDocumentsOn) {
    ZenohRouter router(with_login());
    // Without a route the inbox key is built from the device id, d1 here; a route that is given is
    // subscribed as it stands.
    struct Case {
        std::optional<std::string> inbox_route;
        std::string subscribed;
    } cases[] = {{std::nullopt, "vexel/devices/d1/commands/inbox"}, {"org/x/inbox", "org/x/inbox"}};
    // Both cases share one router, whose subscription count runs on: the first case waits for 1,
    // the second for 2.
    std::size_t n = 0;
    for (const Case& c : cases) {
        state::Session s = session_on({router.endpoint("tcp")});
        s.routes.inbox = c.inbox_route;
        auto channel = open(s);
        ASSERT_TRUE(channel) << logs.text();
        // The subscription reaches the router on its own time, so back() is this case's key only
        // after the wait has seen it arrive.
        ASSERT_TRUE(router.wait_for_subscriptions(++n));
        EXPECT_EQ(router.subscriptions().back(), c.subscribed);
        EXPECT_EQ(channel->transport.device_id, "d1");
        EXPECT_EQ(channel->transport.routes, s.routes);
        EXPECT_TRUE(channel->transport.session->has_router());

        router.send_put(c.subscribed, R"({"id":"c1","type":"STATUS"})");
        std::optional<CommandSample> got;
        // The put travels through the router and try_recv doesn't wait for it, so the inbox is
        // polled for up to 500 times 10 ms, or 5 s.
        for (int i = 0; i < 500 && !got; ++i) {
            got = channel->commands.try_recv();
            if (!got) std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(got->payload, R"({"id":"c1","type":"STATUS"})");
        rt.block_on(channel->transport.session->close());
    }
    EXPECT_TRUE(logs.contains(Level::Info, "zenoh session open",
                              {{"endpoints", "[\"" + router.endpoint("tcp") + "\"]"}}))
        << logs.text();
    EXPECT_TRUE(failure_levels().empty());
}

TEST_F(OpenControlSession, FailuresLogAtInfoForThirtySecondsThenWarnUntilAnOpeningSucceeds) {
    ZenohRouter router(with_login());
    const std::string closed_port = "tcp/127.0.0.1:" + std::to_string(strell_test_support::free_tcp_port());
    // The gaps put the attempts at 0, 29, 30, 3630, 3631 and 3632 s. The failure at exactly 30 s
    // already warns, and the one an hour later still does, since time alone doesn't end a series.
    // The opening at 3631 s ends it, so the failure one second later is back at info.
    struct Attempt {
        std::chrono::seconds after;  // since the previous attempt
        std::optional<state::Session> session;
        bool opens;
        std::optional<Level> logged;
    } attempts[] = {
        {0s, session_on({closed_port}), false, Level::Info},
        {29s, session_on({router.endpoint("tcp")}, "wrong"), false, Level::Info},
        {1s, session_on({}), false, Level::Warn},  // no endpoints: the configuration fails
        {3600s, session_on({closed_port}), false, Level::Warn},
        {1s, session_on({router.endpoint("tcp")}), true, std::nullopt},
        {1s, session_on({closed_port}), false, Level::Info},  // a new series
    };
    std::vector<Level> expected;
    int i = 0;
    for (auto& a : attempts) {
        SCOPED_TRACE(i++);
        clock.advance(a.after);
        auto channel = open(a.session);
        EXPECT_EQ(channel.has_value(), a.opens) << logs.text();
        if (a.logged) expected.push_back(*a.logged);
        // The whole list so far is compared, which shows that each failed attempt adds exactly one
        // entry and the successful one adds none.
        EXPECT_EQ(failure_levels(), expected);
        if (channel) rt.block_on(channel->transport.session->close());
    }
    // The attempt without endpoints is reported through the same retry message, with its cause in
    // the error field.
    EXPECT_TRUE(logs.find_if([](const log::Event& e) {
        return e.message == "zenoh connect failed; will retry" && e.field("error") &&
               e.field("error")->find("no router endpoints configured") != std::string::npos;
    })) << logs.text();
}

TEST_F(OpenControlSession, AnInvalidInboxKeyClosesTheNewSessionAndLeavesTheFailureClockAlone) {
    ZenohRouter router(with_login());
    const std::string closed_port = "tcp/127.0.0.1:" + std::to_string(strell_test_support::free_tcp_port());
    ASSERT_FALSE(open(session_on({closed_port})));  // a series begins
    // Past the 30 s limit the next failure tells the two outcomes apart: it warns if the series
    // goes on, and would be info if this opening had ended it.
    clock.advance(31s);
    state::Session s = session_on({router.endpoint("tcp")});
    // The empty part between the two slashes makes this an invalid Zenoh key, so the session opens
    // and only the subscription fails.
    s.routes.inbox = "org//inbox";
    EXPECT_FALSE(open(s));
    auto opened = logs.find(Level::Info, "zenoh session open");
    auto refused = logs.find(Level::Warn, "command subscription failed");
    ASSERT_TRUE(opened && refused) << logs.text();
    EXPECT_TRUE(router.wait_for_client_close(1)) << "the session just opened is closed";
    // Still the same series: the next failure warns.
    ASSERT_FALSE(open(session_on({closed_port})));
    // Two entries, from the two attempts at the closed port; the refused subscription in between
    // isn't counted as a failed connect.
    EXPECT_EQ(failure_levels(), (std::vector<Level>{Level::Info, Level::Warn}));
}

TEST_F(OpenControlSession, ARouterThatNeverAnswersCostsTheAttemptOnlyItsLimit) {
    ZenohRouter router(with_login());
    router.stop_answering();
    settings.open_limit = 300ms;
    // Far above the attempt's limit of 300 ms, so ending within the 3 s below can't be the work of
    // this timeout.
    settings.zenoh.open_timeout = 10s;
    // Real time is measured here, because the manual clock moves only when a test advances it.
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_FALSE(open(session_on({router.endpoint("tcp"), router.endpoint("tcp")})));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, strell_test_support::patience(3s));
    // The two endpoints' shares add up to the attempt's limit, so either may
    // be what ends it: the attempt's own limit or the last endpoint's.
    EXPECT_TRUE(logs.find(Level::Info, "zenoh connect failed; will retry")) << logs.text();
}

TEST_F(OpenControlSession, ARouterThatNeverAnswersLeavesTheNextEndpointItsTurn) {
    // The first router takes the connection and never answers INIT; the
    // second is fine. With the limits equal, as the agent's defaults are,
    // the first must not use up the whole attempt.
    ZenohRouter silent(with_login());
    silent.stop_answering();
    ZenohRouter router(with_login());
    settings.open_limit = 2s;
    settings.zenoh.open_timeout = 2s;
    auto channel = open(session_on({silent.endpoint("tcp"), router.endpoint("tcp")}));
    ASSERT_TRUE(channel) << logs.text();
    // The subscription arriving at this router shows that the attempt moved on to the second
    // endpoint.
    EXPECT_TRUE(router.wait_for_subscriptions(1));
    // An endpoint that was passed over isn't a failed attempt, so no retry message is logged for
    // it.
    EXPECT_TRUE(failure_levels().empty()) << logs.text();
    rt.block_on(channel->transport.session->close());
}

}  // namespace
}  // namespace strell_core::daemon
