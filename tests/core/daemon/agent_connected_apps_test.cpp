// The main loop's side of the connected-apps jobs, in one agent run inside
// the test process: the housekeeping tick's waiting-changes job and session
// check, and ConnectChanged, seen through the status and the lists on disk.

#include "tests/core/daemon/agent_loop_fixture.hpp"

#include <stdexcept>

#include "core/connect/app_sessions.hpp"
#include "core/connect/connect_lock.hpp"
#include "core/connect/opencode.hpp"
#include "core/connect/pending.hpp"
#include "tests/support/connect_lock_hold.hpp"
#include "tests/support/flock_holder.hpp"
#include "tests/support/journal_tool.hpp"

using strell_test_support::hold_connect_lock;

namespace agent_loop {
namespace {

namespace connect = strell_core::connect;

// Compared byte for byte after the disconnect, so spacing and the last newline count as much as
// the setting.
constexpr std::string_view kUsersOpenCode = "{\n  \"theme\": \"opencode\"\n}\n";

// Without a part the change is carried out at once in the tests below; with one, the tool is first
// asked whether that part is idle.
state::Pending waiting_disconnect(std::string id, std::optional<std::string> part) {
    state::Pending p;
    p.id = std::move(id);
    p.tool = "opencode";
    p.part = std::move(part);
    p.change = state::PendingDisconnect{};
    p.since = 1'700'000'000;
    return p;
}

class ConnectedAppsLoop : public AgentLoop {
protected:
    // The jobs under test hang on the housekeeping tick, so a short period brings them well inside
    // the waits.
    ConnectedAppsLoop() { settings.housekeeping_period = 50ms; }

    void store(std::vector<state::Pending> list) { ASSERT_TRUE(connect::save_pending_changes(connect_dir, list)); }
    // At least n, not exactly n, since the revision may move on between two looks at the status.
    bool revision_reaches(std::uint64_t n) {
        return eventually([&](const auto& s) { return s.connect_revision >= n; }, 10s);
    }

    fs::path connect_dir = sc::paths::connect_state_dir(root);
    // Members are initialised in the order they are declared, so home must stay above home_env,
    // which reads it. HOME then leads the app's configuration into the test's own folder.
    fs::path home = dir / "home";
    strell_test_support::ScopedEnv home_env{"HOME", home.string()};
    strell_test_support::ScopedEnv config_env{"XDG_CONFIG_HOME", std::string()};
    Capture logs{"strell_core::daemon"};
};

TEST_F(ConnectedAppsLoop, AnAppWhoseSessionEndedIsDisconnectedOnTheTick) {
    const fs::path file = home / ".config" / "opencode" / "opencode.json";
    strell_test_support::write_text(file, kUsersOpenCode);
    connect::ServingModel qwen;
    qwen.name = "qwen";
    // Connects for real before the run starts, so the file on disk differs from the user's text
    // and the tick has something to undo.
    ASSERT_TRUE(connect::opencode_integration().connect(hold_connect_lock(connect_dir), connect_dir,
                                                        {{qwen}, "http://127.0.0.1:8100"}, {}));
    {
        // The guard's block ends before start(), so the run never has to wait for this lock.
        std::lock_guard hold(connect::app_sessions_lock());
        const std::vector<state::AppSession> ended = {{"opencode", {}}};
        ASSERT_TRUE(connect::write_app_sessions(connect_dir, ended));
    }
    start();
    // The raised revision is the sign that the disconnect is done; the file and the session list
    // are read only after it.
    ASSERT_TRUE(revision_reaches(1)) << logs.text();
    EXPECT_EQ(strell_test_support::read_text(file), kUsersOpenCode);
    EXPECT_TRUE(connect::apps_in_session(connect_dir).empty());
    EXPECT_TRUE(logs.contains(Level::Info, "its session ended; disconnected", {{"app", "opencode"}}));
    ASSERT_TRUE(stop());
}

TEST_F(ConnectedAppsLoop, AnUntickThatCantHaveTheLockIsLeftBehindAtTheStop) {
    // The wait for the lock goes on far past the stop's own limit, so that
    // only the stop's limit can end it, however slowly the machine runs.
    settings.connected_apps.untick_lock_limit = 5s;
    settings.connected_apps.untick_limit = 200ms;
    start();
    ASSERT_TRUE(wait_for_first_status());
    // Taken once the start-up's recovery is done with it.
    strell_test_support::FlockHolder holder(connect_dir / connect::kConnectLockFile, dir / "held");
    // The stop itself must succeed although the lock is still held; the apps left ticked show only
    // as a warning.
    ASSERT_TRUE(stop());
    EXPECT_TRUE(logs.contains(Level::Warn, "connected apps not all unticked in time")) << logs.text();
}

class WaitingChangesLoop : public ConnectedAppsLoop {
protected:
    // Carries OpenCode's info, so waiting changes for the tool opencode land here. It is declared
    // before registered, which holds its address, and so outlives it.
    strell_test_support::JournalTool tool{connect::kOpenCodeInfo, home / "tool.json"};
    connect::ScopedIntegrations registered{{&tool}};
    std::atomic<int> asked{0};
};

TEST_F(WaitingChangesLoop, ACarriedOutChangeRaisesTheRevision) {
    store({waiting_disconnect("d", std::nullopt)});
    start();
    ASSERT_TRUE(revision_reaches(1)) << logs.text();
    EXPECT_TRUE(connect::load_pending_changes(connect_dir).empty());
    ASSERT_TRUE(stop());
}

TEST_F(WaitingChangesLoop, ConnectChangedHasEveryWaitingChangeCheckedAgain) {
    // Asked about every 15 s: only ConnectChanged brings the next check sooner.
    tool.part_closed = false;
    // part_closed stays false, so each check only counts and leaves the change waiting, which is
    // why one change is still stored at the end.
    tool.on_part_idle = [this](std::string_view) { ++asked; };
    store({waiting_disconnect("slow", "slow")});
    start();
    // The first check has to be seen before the message is sent; otherwise the second count could
    // not be put down to ConnectChanged. The 10 s wait below is shorter than the usual 15 s
    // interval.
    ASSERT_TRUE(strell_test_support::eventually([&] { return asked.load() == 1; }, 10s));
    send(daemon::local::ConnectChanged{});
    EXPECT_TRUE(strell_test_support::eventually([&] { return asked.load() >= 2; }, 10s));
    EXPECT_EQ(connect::load_pending_changes(connect_dir).size(), 1u);
    ASSERT_TRUE(stop());
}

TEST_F(WaitingChangesLoop, AJobThatEndsAbnormallyIsLogged) {
    // What the hook throws must end up in the warning's error field and must not end the run,
    // which still stops normally below.
    tool.on_part_idle = [](std::string_view) { throw std::runtime_error("the check broke"); };
    store({waiting_disconnect("p", "part")});
    start();
    EXPECT_TRUE(logs.wait_for("checking waiting app changes failed", 10s)) << logs.text();
    EXPECT_TRUE(logs.contains(Level::Warn, "checking waiting app changes failed", {{"error", "the check broke"}}));
    ASSERT_TRUE(stop());
}

}  // namespace
}  // namespace agent_loop
