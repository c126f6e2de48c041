// The control connection's record on a manual clock: the back-off that moves
// the reconnect ticker, the liveness step that notices a silent router, the
// drop of a lost session and the replacement of an open one.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>

#include "core/daemon/control/connection.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/fake_control_link.hpp"
#include "tests/support/patience.hpp"

namespace {

namespace asio = boost::asio;
namespace daemon = strell_core::daemon;
namespace runtime = strell_core::runtime;
namespace state = strell_core::state;
namespace transport = strell_core::transport;
using strell_test_support::FakeControlLink;
using namespace std::chrono_literals;

using Log = std::shared_ptr<FakeControlLink::Log>;

// An opening that hands out a fake session on a device's default keys.
daemon::ControlChannel fake_channel(const Log& log, std::string device = "d1") {
    auto queue = runtime::channel<daemon::CommandSample>(1);
    return daemon::ControlChannel{
        transport::ZenohTransport{std::move(device), state::Routes{}, std::make_shared<FakeControlLink>(log)},
        std::move(queue.second)};
}

// An opener that answers from a script of outcomes (a log: a session on it;
// none: a failed attempt), counting its calls.
struct ScriptedOpener {
    std::shared_ptr<std::deque<std::optional<Log>>> script = std::make_shared<std::deque<std::optional<Log>>>();
    std::shared_ptr<int> calls = std::make_shared<int>(0);

    daemon::ControlOpener opener() const {
        auto s = script;
        auto n = calls;
        return [s, n](std::optional<state::Session>) -> asio::awaitable<std::optional<daemon::ControlChannel>> {
            ++*n;
            std::optional<daemon::ControlChannel> out;
            if (!s->empty()) {
                std::optional<Log> next = s->front();
                s->pop_front();
                if (next) out.emplace(fake_channel(*next));
            }
            co_return out;
        };
    }
};

daemon::OnlineReport online_put() {
    return [](transport::ZenohTransport t) -> asio::awaitable<void> {
        transport::AgentStatus online{"online", "test"};
        transport::OptionalTransport opened(std::move(t));
        (void)co_await transport::publish_status(std::move(opened), std::move(online));
    };
}

class Connection : public ::testing::Test {
protected:
    runtime::Runtime rt;
    runtime::ManualClock clock;
    daemon::ConnectionSettings settings;
    daemon::ConnectionState conn{settings, clock.now()};
    ScriptedOpener opener;

    void maintain() {
        std::optional<state::Session> saved(state::Session{});
        daemon::ControlOpener open = opener.opener();
        daemon::OnlineReport online = online_put();
        rt.block_on(daemon::maintain_control_connection(conn, std::move(saved), std::move(open), std::move(online), clock));
    }
    // When the ticker next fires, counted from now.
    std::chrono::steady_clock::duration next_in() const { return conn.ticker.next() - clock.now(); }
};

TEST_F(Connection, FailedAttemptsFollowTheBackOffAndASuccessStartsItAfresh) {
    // The first tick is due at once.
    EXPECT_EQ(next_in(), 0s);
    struct Step {
        bool opens;
        std::chrono::seconds next_tick_in;  // 0: the ticker is left alone
    } steps[] = {{false, 2s}, {false, 4s}, {false, 8s}, {false, 16s}, {false, 30s}, {false, 30s},
                 {true, 0s},  {false, 2s}, {false, 4s}};
    Log log = std::make_shared<FakeControlLink::Log>();
    int i = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(i++);
        // A success is followed by a loss of that session, as a drop leaves it.
        if (conn.transport) {
            conn.transport.reset();
            conn.commands.reset();
        }
        opener.script->push_back(step.opens ? std::optional<Log>(log) : std::nullopt);
        const auto before = conn.ticker.next();
        maintain();
        EXPECT_EQ(conn.transport.has_value(), step.opens);
        if (step.opens) EXPECT_EQ(conn.ticker.next(), before) << "a success leaves the ticker alone";
        else EXPECT_EQ(next_in(), step.next_tick_in);
        clock.advance(1s);
    }
    EXPECT_EQ(*opener.calls, 9);
}

TEST_F(Connection, TheTickerKeepsItsPeriodBetweenMovedTicks) {
    opener.script->push_back(std::nullopt);
    maintain();
    const auto moved = conn.ticker.next();
    EXPECT_EQ(conn.ticker.fire(moved), moved);
    EXPECT_EQ(conn.ticker.next(), moved + 30s);
}

TEST_F(Connection, ASessionIsLostOnlyAfterThirtySecondsWithoutARouterSeenByTheChecks) {
    EXPECT_FALSE(daemon::check_connection(conn, clock.now())) << "no session: never lost";
    Log log = std::make_shared<FakeControlLink::Log>();
    daemon::store_opening(conn, fake_channel(log), clock.now());
    ASSERT_TRUE(daemon::is_connected(conn));

    // Each check: seconds since the first, whether the router answers, and
    // whether the check finds the session lost.
    struct Check {
        int at;
        bool router;
        bool lost;
    } checks[] = {
        {0, true, false},  {5, false, false},  {20, false, false}, {34, false, false},  // away 29 s
        {35, true, false},                                                            // back: count afresh
        {40, false, false}, {65, false, false}, {70, false, true},                     // away 30 s
    };
    const auto start = clock.now();
    for (const Check& c : checks) {
        SCOPED_TRACE(c.at);
        log->router = c.router;
        EXPECT_EQ(daemon::check_connection(conn, start + std::chrono::seconds(c.at)), c.lost);
    }
}

TEST_F(Connection, ALostSessionIsClosedWithoutAnOfflineReportAndAHangingCloseIsAbandoned) {
    settings.lost_close_limit = 200ms;
    conn = daemon::ConnectionState(settings, clock.now());
    Log log = std::make_shared<FakeControlLink::Log>();
    log->hang_close = true;
    daemon::store_opening(conn, fake_channel(log), clock.now());
    log->router = false;
    (void)daemon::check_connection(conn, clock.now());

    const auto begun = std::chrono::steady_clock::now();
    rt.block_on(daemon::drop_lost_session(conn, clock));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, strell_test_support::patience(2s));
    EXPECT_EQ(log->all_events(), std::vector<std::string>{"close"});
    EXPECT_FALSE(conn.transport);
    EXPECT_FALSE(conn.commands);
    EXPECT_FALSE(conn.disconnected_since);
    // Reopening comes 2 s later, and the attempt after that one 4 s later.
    EXPECT_EQ(next_in(), 2s);
    EXPECT_EQ(conn.backoff, 4s);
}

TEST_F(Connection, AReplacedSessionGoesOfflineBeforeItClosesAndTheNewOneComesOnline) {
    Log old_log = std::make_shared<FakeControlLink::Log>();
    Log new_log = std::make_shared<FakeControlLink::Log>();
    daemon::store_opening(conn, fake_channel(old_log), clock.now());
    opener.script->push_back(new_log);
    maintain();

    EXPECT_EQ(old_log->all_events(), (std::vector<std::string>{"put vexel/devices/d1/status", "close"}));
    ASSERT_EQ(old_log->all_puts().size(), 1u);
    EXPECT_NE(old_log->all_puts()[0].payload.find("\"offline\""), std::string::npos);
    ASSERT_EQ(new_log->all_puts().size(), 1u);
    EXPECT_NE(new_log->all_puts()[0].payload.find("\"online\""), std::string::npos);
    EXPECT_TRUE(conn.transport);
    EXPECT_TRUE(conn.commands);
}

TEST_F(Connection, AnOfflineReportThatHangsDelaysTheReplacementOnlyByItsLimit) {
    settings.offline_limit = 200ms;
    conn = daemon::ConnectionState(settings, clock.now());
    Log old_log = std::make_shared<FakeControlLink::Log>();
    old_log->hang_puts_with("{");
    daemon::store_opening(conn, fake_channel(old_log), clock.now());
    opener.script->push_back(std::nullopt);
    const auto begun = std::chrono::steady_clock::now();
    maintain();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, strell_test_support::patience(2s));
    EXPECT_EQ(old_log->all_events().back(), "close");
    EXPECT_FALSE(conn.transport);
}

}  // namespace
