// The status pump in the real shell: the set-up window it opens when the
// device comes to need set-up (and when it doesn't), the `status` events an
// open page hears, and the tray redrawn only when what it shows changed.

#include <gtest/gtest.h>

#include "core/daemon/status/snapshot.hpp"
#include "tests/app/ui/shell/shell_fixture.hpp"

namespace {

using namespace shell_fixture;
namespace sc = strell_core;
using sc::daemon::status::Phase;
using strell_test_support::TrayWatcher;

// A page of its own that counts the `status` events it hears; set-up
// opening never hides it.
void open_listener(ShellRun& shell) {
    auto made = shell.call({{"op", "create"}, {"label", "listener"}, {"page", "app.html"}});
    ASSERT_TRUE(made.at("error").is_null()) << made;
    ASSERT_TRUE(page_ready(shell, "listener"));
    shell.eval("listener", "const rt = await import('/assets/runtime.js'); window.heard = 0;"
                           "rt.listen('status', () => { window.heard += 1; });");
}

// A status that differs from the last only in what `port` says, and the
// wait until the listening page has heard it: by then the pump's work for
// it is done.
struct Pumped {
    ShellRun& shell;
    std::int64_t heard = 0;

    void publish(Phase phase, std::uint16_t port = 0) {
        sc::daemon::status::StatusSnapshot s;
        s.phase = phase;
        s.serve_port = port;
        ASSERT_TRUE(shell.call(shell_fixture::publish(s)).at("ok").as_bool());
        const std::int64_t want = ++heard;
        ASSERT_TRUE(shell.eventually([&] { return shell.eval("listener", "return window.heard;") == want; }))
            << "the page heard " << shell.eval("listener", "return window.heard;");
    }
    std::size_t setup_windows_made() const { return shell.events("created", "setup").size(); }
    std::size_t tray_refreshes() const { return shell.events("tray_refresh").size(); }
};

TEST(ShellStatusPump, WithoutASessionTheStartUpWindowIsNotOpenedAgainUntilSetupIsDueAnew) {
    TrayWatcher watcher;
    ShellRun shell(without_session({"--tray"}));
    ASSERT_TRUE(shell.wait_event("created", "setup")) << "set-up opens at start";
    open_listener(shell);
    // Closed as its close button does, once it shows.
    ASSERT_TRUE(shell.wait_event("shown", "setup"));
    shell.call({{"op", "close"}, {"label", "setup"}});
    ASSERT_TRUE(shell.wait_event("closed", "setup"));

    Pumped pump{shell};
    pump.publish(Phase::NeedsSetup);
    EXPECT_EQ(pump.setup_windows_made(), 1u) << "the first needs_setup is the start-up window's";
    pump.publish(Phase::Idle);
    pump.publish(Phase::NeedsSetup);
    ASSERT_TRUE(shell.eventually([&] { return pump.setup_windows_made() == 2; }));
}

TEST(ShellStatusPump, WithASessionSetupOpensOnceAndTheTrayFollowsOnlyWhatItShows) {
    TrayWatcher watcher;
    ShellRun shell(with_session({"--tray"}));
    open_listener(shell);
    Pumped pump{shell};

    pump.publish(Phase::NeedsSetup);
    ASSERT_TRUE(shell.wait_event("created", "setup"));
    pump.publish(Phase::NeedsSetup, 1);
    ASSERT_TRUE(shell.wait_event("shown", "setup"));
    shell.call({{"op", "close"}, {"label", "setup"}});
    ASSERT_TRUE(shell.wait_event("closed", "setup"));
    pump.publish(Phase::NeedsSetup, 2);
    EXPECT_EQ(pump.setup_windows_made(), 1u) << "closed by the user, not reopened";

    // Two snapshots that differ only in the port: two events, one redraw.
    const std::size_t before = pump.tray_refreshes();
    pump.publish(Phase::Idle, 1);
    pump.publish(Phase::Idle, 2);
    EXPECT_EQ(pump.tray_refreshes(), before + 1);
    pump.publish(Phase::Serving, 2);
    EXPECT_EQ(pump.tray_refreshes(), before + 2);

    // The agent's end ends the pump with the process.
    shell.call({{"op", "end"}});
    EXPECT_EQ(shell.wait_exit(), 0);
}

}  // namespace
