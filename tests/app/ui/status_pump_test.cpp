// The status pump on the in-process desktop state: what the pages get, when
// the set-up window opens, when the tray is refreshed, and its end.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <future>

#include "app/ui/status_pump.hpp"
#include "core/daemon/status/snapshot.hpp"
#include "tests/support/desktop_ui.hpp"
#include "tests/support/eventually.hpp"

namespace tarnwick::ui {
namespace {

namespace sc = strell_core;
using sc::daemon::status::Phase;
using strell_test_support::eventually;
using strell_test_support::TestUi;

// Runs the status pump against an in-process desktop and reads back what it did. Pump starts the
// coroutine and counts tray refreshes; publish sends one snapshot, then plays the main thread
// until the open page has had one status script for each snapshot sent. The tests then look at the
// toolkit's log and the counters. The preferences window has to be open before the first publish,
// since its scripts are what publish waits for.
struct Pump {
    explicit Pump(bool session_missing) {
        // Set before the pump starts, so that its first refresh is counted too.
        t.app->hooks().refresh_tray = [this](App&, bool) { ++refreshes; };
        start_status_pump(*t.app, session_missing);
    }
    // Publishes and waits until the pump's job for this snapshot has run.
    void publish(Phase phase, std::uint16_t port = 0) {
        auto s = t.ui().status();
        s.phase = phase;
        s.serve_port = port;
        t.agent().status.send(s);
        // Scripts are compared with a running total, so a snapshot that gave the page no script
        // makes this wait fail instead of passing on an earlier one.
        const auto want = ++published;
        ASSERT_TRUE(eventually([&] {
            // The pump only queues its work for the main thread; the jobs run when the test calls
            // for them.
            t.toolkit.run_jobs();
            return status_events() >= want;
        }));
    }
    std::size_t count(const std::string& entry) const {
        const auto log = t.toolkit.log();
        return static_cast<std::size_t>(std::count(log.begin(), log.end(), entry));
    }
    // Status events run in the open page that every test keeps.
    std::size_t status_events() const {
        const auto w = t.toolkit.window("preferences");
        if (!w) return 0;
        // Matched by prefix, as the snapshot's own text follows; scripts of other kinds don't
        // count.
        return static_cast<std::size_t>(std::count_if(w->scripts.begin(), w->scripts.end(), [](const std::string& s) {
            return s.starts_with("window.strellEvent && window.strellEvent(\"status\"");
        }));
    }
    TestUi t;
    std::atomic<int> refreshes = 0;
    std::size_t published = 0;
};

// Makes the window straight on the toolkit, so the app's own rules for opening preferences play no
// part.
void open_preferences(Pump& p) {
    run_on_main(*p.t.app, [](App& a) {
        WindowSpec spec;
        spec.label = "preferences";
        spec.page = "app.html";
        (void)a.toolkit().create_window(spec, {});
    });
    p.t.toolkit.run_jobs();
}

TEST(StatusPump, OpensSetupOncePerEntryIntoNeedsSetup) {
    Pump p(/*session_missing=*/false);
    open_preferences(p);
    p.publish(Phase::NeedsSetup);
    EXPECT_EQ(p.count("create setup"), 1u);
    p.t.toolkit.close("setup");
    // The port makes this snapshot differ from the last while the phase stays, so no new entry
    // into NeedsSetup takes place.
    p.publish(Phase::NeedsSetup, 1);
    EXPECT_EQ(p.count("create setup"), 1u) << "closed by the user, not reopened";
    // Leaving the phase arms the opening again: the next NeedsSetup makes the second window.
    p.publish(Phase::Idle);
    p.publish(Phase::NeedsSetup);
    EXPECT_EQ(p.count("create setup"), 2u);
}

TEST(StatusPump, WithoutASessionTheStartUpWindowIsNotOpenedAgain) {
    Pump p(/*session_missing=*/true);
    open_preferences(p);
    p.publish(Phase::NeedsSetup);
    EXPECT_EQ(p.count("create setup"), 0u);
}

TEST(StatusPump, EverySnapshotReachesThePagesAndOnlyTrayChangesRefreshIt) {
    Pump p(/*session_missing=*/true);
    open_preferences(p);
    p.publish(Phase::Idle, 1);
    p.publish(Phase::Idle, 2);  // the port isn't in the tray's signature
    EXPECT_EQ(p.status_events(), 2u);
    // The first Idle brought this refresh; the second, with port 2 for 1, brought none.
    EXPECT_EQ(p.refreshes.load(), 1);
    p.publish(Phase::Serving, 2);
    EXPECT_EQ(p.status_events(), 3u);
    EXPECT_EQ(p.refreshes.load(), 2);
}

TEST(StatusPump, EndsWhenTheAgentsStatusCloses) {
    strell_test_support::TestUi t;
    // Spawned here without Pump, for a future that becomes ready when the coroutine returns.
    auto ended = boost::asio::co_spawn(t.rt.executor(), status_pump(t.app.get(), false), boost::asio::use_future);
    t.agent().status.close();
    EXPECT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(t.toolkit.run_jobs(), 0u) << "nothing more reached the pages";
}

}  // namespace
}  // namespace tarnwick::ui
