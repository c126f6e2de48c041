// The agent's connected-apps jobs in-process: the waiting-changes job over
// real lists on disk with a clock the test sets, the sync's schedule on a
// manual clock and its task, the engine gate, and the check of session-only
// connections with processes the test starts and ends. OpenCode is
// connected by its own integration in a private home.

#include "core/daemon/connected_apps.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include "core/connect/app_change.hpp"
#include "core/connect/app_sessions.hpp"
#include "core/connect/connect_lock.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/opencode.hpp"
#include "core/connect/pending.hpp"
#include "core/log/capture.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/process.hpp"
#include "core/platform/process_lookup.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/connect_lock_hold.hpp"
#include "tests/support/flock_holder.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/stub_integration.hpp"

using strell_test_support::hold_connect_lock;

namespace strell_core::daemon {
namespace {

namespace fs = std::filesystem;
using connect::ServingModel;
using log::Level;
using strell_test_support::read_text;
using strell_test_support::write_text;
using namespace std::chrono_literals;

// Calls the daemon's connected-apps jobs directly on files under a temporary root and home, and
// checks what they leave in the app's own settings, in the lists of waiting changes and sessions,
// and in the log. A waiting-changes check hands its next check times back to the caller, which
// passes them in again. A sync with what serves reports over a request channel, and the schedule
// decides from the noted result when the next may start. Most tests connect OpenCode first, since
// a job then has a file to change and the user's text to put back.
ServingModel served(std::string name) {
    ServingModel m;
    m.name = std::move(name);
    m.context_window = 131072;
    m.calls_tools = connect::CallsTools::Yes;
    return m;
}

std::vector<ServingModel> models(std::initializer_list<const char*> names) {
    std::vector<ServingModel> out;
    for (const char* n : names) out.push_back(served(n));
    return out;
}

// A change with no part and no operation, waiting since a fixed time in seconds. Tests that turn
// on its age set since themselves.
state::Pending waiting(std::string id, std::string tool, state::PendingChange change) {
    state::Pending p;
    p.id = std::move(id);
    p.tool = std::move(tool);
    p.change = std::move(change);
    p.since = 1'700'000'000;
    return p;
}

// Claude, as far as a session check goes: a disconnect that fails.
class UnyieldingClaude : public strell_test_support::StubIntegration {
public:
    UnyieldingClaude() : StubIntegration(connect::kClaudeInfo) {}
    ChangeResult disconnect(const connect::ConnectRecordsLock&, const fs::path&, const std::optional<fs::path>&,
                            bool) const override {
        // This text has to come back in the warning that the session test looks for.
        return unexpected(CoreError::other("settings locked"));
    }
};

class ConnectedApps : public ::testing::Test {
protected:
    // Makes the home alone. The root stays absent, because one test checks that a session check
    // with nothing to do makes no connect directory.
    ConnectedApps() { fs::create_directories(home_); }
    // The observer is set for the whole process, so it is cleared here too, in case a failed
    // assertion leaves a test before its own reset.
    ~ConnectedApps() override { connect::set_journal_step_observer({}); }

    // Writes the user's text first, so that a later disconnect has kUsersOpenCode to go back to.
    // Calling it again starts from that text once more.
    void connect_opencode(std::vector<ServingModel> serving) {
        write_text(opencode_file_, kUsersOpenCode);
        // The lock is a temporary that ends with this statement, which leaves it free for the job
        // under test.
        auto connected = connect::opencode_integration().connect(hold_connect_lock(dir_), dir_,
                                                                 {std::move(serving), "http://127.0.0.1:8100"}, {});
        ASSERT_TRUE(connected) << connected.error();
    }
    void write_sessions(std::vector<state::AppSession> list) {
        // The sessions lock covers the write and is let go when the helper returns, before a check
        // runs.
        std::lock_guard hold(connect::app_sessions_lock());
        ASSERT_TRUE(connect::write_app_sessions(dir_, list));
    }
    // Another process holding connect.lock; its programs are found on the system's PATH.
    std::unique_ptr<strell_test_support::FlockHolder> lock_held_elsewhere() {
        const strell_test_support::ScopedEnv system_path{"PATH", "/usr/bin:/bin"};
        return std::make_unique<strell_test_support::FlockHolder>(dir_ / connect::kConnectLockFile, tmp_ / "held");
    }
    void store(std::vector<state::Pending> list) { ASSERT_TRUE(connect::save_pending_changes(dir_, list)); }
    std::vector<std::string> stored_ids() const {
        std::vector<std::string> ids;
        for (const auto& p : connect::load_pending_changes(dir_)) ids.push_back(p.id);
        return ids;
    }
    // Runs one check on the manual clock. in_step says whether the apps were already brought in
    // line with synced, and stop_ is shared, so a test can stop a check before it begins.
    WaitingCheck check(std::vector<ServingModel> synced, bool in_step, connect::NextChecks next = {}) {
        return check_waiting_app_changes(WaitingCheckInput{root_, std::move(synced), in_step, std::move(next), stop_},
                                         clock_);
    }

    static constexpr std::string_view kUsersOpenCode = "{\n  \"theme\": \"opencode\"\n}\n";
    // The paths and the environment below are built from this folder, so it has to come before
    // them. It is also destroyed after them, when the environment is already restored.
    strell_test_support::TempDir tmp_{"connected-apps"};
    fs::path root_ = tmp_ / "root";
    fs::path dir_ = paths::connect_state_dir(root_);
    fs::path home_ = tmp_ / "home";
    fs::path opencode_file_ = home_ / ".config" / "opencode" / "opencode.json";
    strell_test_support::ScopedEnv home_env_{"HOME", home_.string()};
    strell_test_support::ScopedEnv xdg_env_{"XDG_CONFIG_HOME", std::string()};
    // Leads to a folder of the test's own, so programs installed on the machine aren't found
    // through it.
    strell_test_support::ScopedEnv path_env_{"PATH", (tmp_ / "bin").string()};
    runtime::ManualClock clock_;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    log::Capture logs_{"strell_core::daemon"};
};

// ---- waiting app changes ----

TEST_F(ConnectedApps, AWaitingChangeIsDueWithoutANextCheckOrWithinASecondOfIt) {
    const auto now = clock_.now();
    EXPECT_FALSE(waiting_change_due_now(dir_, {}, now)) << "nothing waits";
    store({waiting("u", "opencode", state::PendingUpdate{})});
    EXPECT_TRUE(waiting_change_due_now(dir_, {}, now)) << "new, or after a restart";
    // The key is made of the tool and the part with a slash after each. This change has no part,
    // hence opencode//, while a Claude desktop change has claude/desktop/.
    EXPECT_TRUE(waiting_change_due_now(dir_, {{"opencode//", now + 1s}}, now));
    // A millisecond past the one-second margin is too early.
    EXPECT_FALSE(waiting_change_due_now(dir_, {{"opencode//", now + 1s + 1ms}}, now));
}

TEST_F(ConnectedApps, AStopBeforeTheCheckTouchesNothing) {
    state::Pending old = waiting("old", "opencode", state::PendingDisconnect{});
    old.operation = state::Operation{"op", state::OperationAction::Disconnect, state::OperationFrom::Cli};
    old.since = 1;
    store({old});
    const std::string before = read_text(dir_ / connect::kPendingFile);
    // No waiting change has this key, so a check that ran would prune it. The stored disconnect is
    // likewise something a check would act on, so finding both unchanged shows that nothing ran.
    const connect::NextChecks given = {{"gone//", clock_.now() + 9s}};
    stop_->store(true);
    const WaitingCheck out = check(models({"qwen"}), true, given);
    EXPECT_EQ(out.next_checks, given);
    EXPECT_FALSE(out.changed);
    EXPECT_EQ(read_text(dir_ / connect::kPendingFile), before);
}

TEST_F(ConnectedApps, WaitingUpdatesAreWrittenOnlyWithWhatServesInStep) {
    connect_opencode(models({"qwen"}));
    const std::string connected = read_text(opencode_file_);
    store({waiting("u", "opencode", state::PendingUpdate{})});

    // What serves moved on since the apps were last brought in line.
    const WaitingCheck behind = check(models({"qwen", "llama"}), false);
    EXPECT_FALSE(behind.changed);
    EXPECT_EQ(read_text(opencode_file_), connected);
    EXPECT_EQ(stored_ids(), std::vector<std::string>{"u"});

    // A write that fails keeps the update for the next round.
    connect::set_journal_step_observer([](connect::JournalStep step, const fs::path&) {
        return step == connect::JournalStep::Checking ? connect::StepVerdict::Stop : connect::StepVerdict::GoOn;
    });
    check(models({"qwen", "llama"}), true);
    EXPECT_TRUE(logs_.contains(Level::Warn, "waiting update not written; trying again", {{"file", "opencode.json"}}))
        << logs_.text();
    EXPECT_EQ(stored_ids(), std::vector<std::string>{"u"});
    // Without this the next check would fail in the same way.
    connect::set_journal_step_observer({});

    const WaitingCheck in_step = check(models({"qwen", "llama"}), true);
    EXPECT_TRUE(in_step.changed);
    EXPECT_NE(read_text(opencode_file_).find("\"llama\""), std::string::npos) << read_text(opencode_file_);
    EXPECT_TRUE(stored_ids().empty());
}

TEST_F(ConnectedApps, ADisconnectGoesAheadAnOldOperationTimesOutAndGoneKeysArePruned) {
    connect_opencode(models({"qwen"}));
    state::Pending aged = waiting("aged", "claude", state::PendingUpdate{});
    aged.part = "desktop";
    aged.operation = state::Operation{"op-1", state::OperationAction::Connect, state::OperationFrom::Desktop};
    // Exactly the lifetime ago, so the test also pins that an operation times out on reaching the
    // limit and not a second later.
    aged.since = static_cast<std::uint64_t>(clock_.unix_seconds()) - connect::kWaitingOperationLifetimeSeconds;
    // The app changes reported so far are then taken and dropped, so the list read at the end
    // holds just what this check reports.
    store({waiting("d", "opencode", state::PendingDisconnect{}), aged});
    (void)connect::take_app_changes(dir_);

    const auto now = clock_.now();
    // Nothing serves here, and the disconnect goes ahead all the same. It has no next check time
    // and is therefore due at once, while the Claude change isn't due for another 60 s.
    const WaitingCheck out = check({}, true, {{"gone//", now}, {"claude/desktop/", now + 60s}});
    EXPECT_TRUE(out.changed) << "the disconnect went ahead";
    EXPECT_EQ(read_text(opencode_file_), kUsersOpenCode);
    // The timed-out change is still stored: its operation is reported as cancelled, but the update
    // itself goes on waiting.
    EXPECT_EQ(stored_ids(), std::vector<std::string>{"aged"});
    EXPECT_FALSE(out.next_checks.contains("gone//"));
    EXPECT_FALSE(out.next_checks.contains("opencode//")) << "its change is done";
    EXPECT_TRUE(out.next_checks.contains("claude/desktop/"));

    const auto reported = connect::take_app_changes(dir_);
    // One report, as the disconnect carried no operation to report on.
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].change_id, "op-1");
    EXPECT_EQ(reported[0].step, connect::AppChangeStep(connect::StepResolved{connect::ChangeOutcome::Cancelled,
                                                                             std::string("timed_out")}));
}

// ---- following what serves ----

TEST_F(ConnectedApps, FollowingServingUnticksTicksAgainAndUpdates) {
    connect_opencode(models({"qwen"}));
    // Passed as the stop flag, so false lets the run proceed.
    const std::atomic<bool> go{false};
    const ConnectedAppsSync off = sync_connected_apps_with_serving(root_, {}, go);
    // The fields are changed, failed and still_paused, in that order.
    EXPECT_EQ(off, (ConnectedAppsSync{true, false, false}));
    EXPECT_EQ(read_text(opencode_file_), kUsersOpenCode);
    EXPECT_TRUE(logs_.contains(Level::Info, "unticked until a model serves", {{"tool", "opencode"}})) << logs_.text();

    // No new connect is needed: unticking put the user's file back but kept the app on record, so
    // the sync can tick it again.
    const ConnectedAppsSync on = sync_connected_apps_with_serving(root_, models({"qwen"}), go);
    EXPECT_EQ(on, (ConnectedAppsSync{true, false, false}));
    EXPECT_TRUE(logs_.contains(Level::Info, "ticked again now Strell serves", {{"tool", "opencode"}}));

    const ConnectedAppsSync more = sync_connected_apps_with_serving(root_, models({"qwen", "llama"}), go);
    EXPECT_EQ(more, (ConnectedAppsSync{true, false, false}));
    EXPECT_TRUE(logs_.contains(Level::Info, "updated a connected tool's models", {{"file", "opencode.json"}}));
    EXPECT_NE(read_text(opencode_file_).find("\"llama\""), std::string::npos);

    const std::atomic<bool> stopped{true};
    // A run stopped beforehand returns the default result, with nothing changed and nothing
    // failed. Its empty list would otherwise have unticked the app, as the first sync did.
    EXPECT_EQ(sync_connected_apps_with_serving(root_, {}, stopped), ConnectedAppsSync{});
    EXPECT_NE(read_text(opencode_file_), kUsersOpenCode) << "a stopped run unticks nothing";
}

TEST(ConnectedAppsGate, TheEngineRunsEveryServingModel) {
    ModelRuntime rt;
    const auto entry = [&](std::string id, std::string alias, status::LoadState s) {
        // Entries are keyed by id, but a serving model is matched by the alias, so p1 stands for
        // qwen.
        rt.entries[std::move(id)] = LoadEntry{std::move(alias), std::nullopt, 0, s};
    };
    entry("p1", "qwen", status::LoadState::Idle);
    entry("p2", "llama", status::LoadState::Starting);
    entry("p3", "bad", status::LoadState::Failed);
    ServingModel cloud = served("gpt");
    // Served from elsewhere, so the engine isn't expected to run it.
    cloud.served_from = connect::served_from::Named{"a cloud model"};
    struct Case {
        std::vector<ServingModel> served;
        bool runs;
    };
    // A list passes when none of its models is still to come up and, if the engine has to run some
    // of them, at least one is running. qwen with bad passes because qwen runs; bad alone has
    // nothing running.
    const Case cases[] = {
        {{}, true},
        {models({"qwen"}), true},
        {models({"qwen", "llama"}), false},  // the engine hasn't taken llama up yet
        {models({"qwen", "new"}), false},    // nor a model it doesn't know
        {models({"qwen", "bad"}), true},     // a failed load isn't waited for
        {models({"bad"}), false},
        {{cloud}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(engine_runs_every_serving_model(c.served, rt), c.runs) << c.served.size();
}

TEST(ConnectedAppsSchedule, RunsStartOnChangeAndRetriesBackOff) {
    runtime::ManualClock clock;
    ConnectedAppsState s;
    const auto qwen = models({"qwen"});
    EXPECT_EQ(connected_apps_sync_due(s, {}, true, clock.now()), SyncStart::Start)
        << "the first round, though nothing serves";
    // Notes a clean run for an empty list, which is what the next rounds are compared with.
    note_connected_apps_sync(s, {}, {}, clock.now());
    EXPECT_EQ(connected_apps_sync_due(s, {}, true, clock.now()), SyncStart::Nothing) << "nothing changed";
    EXPECT_EQ(connected_apps_sync_due(s, qwen, false, clock.now()), SyncStart::WaitForEngine);
    EXPECT_EQ(connected_apps_sync_due(s, qwen, true, clock.now()), SyncStart::Start)
        << "the same list once the engine runs it";

    // A run still in progress holds back the next, even for a different list.
    s.sync_run = std::make_shared<JobEnd<ConnectedAppsSync>>();
    EXPECT_EQ(connected_apps_sync_due(s, models({"llama"}), true, clock.now()), SyncStart::Nothing) << "one at a time";
    // The finished run stays in the state until its result is noted, which drops it.
    s.sync_run->finish({});

    const ConnectedAppsSync failed{false, true, false};
    // The wait doubles from 30 s with each failure in a row: 30, 60, 120, 240, 480. The next would
    // be 960 and is capped at 600, and the second 600 shows that it stays there.
    for (const int seconds : {30, 60, 120, 240, 480, 600, 600}) {
        note_connected_apps_sync(s, qwen, failed, clock.now());
        EXPECT_EQ(s.sync_run, nullptr) << "a finished run is dropped";
        // Stops a millisecond short of the wait, then covers it, so both sides of the limit are
        // checked.
        clock.advance(std::chrono::seconds(seconds) - 1ms);
        EXPECT_EQ(connected_apps_sync_due(s, qwen, true, clock.now()), SyncStart::Nothing) << seconds;
        clock.advance(1ms);
        EXPECT_EQ(connected_apps_sync_due(s, qwen, true, clock.now()), SyncStart::Start) << seconds;
    }
    // One clean run clears the count of failures, so a later failure would start from the shortest
    // wait again.
    note_connected_apps_sync(s, qwen, {}, clock.now());
    EXPECT_EQ(s.synced.failures, 0u);
    clock.advance(1h);
    EXPECT_EQ(connected_apps_sync_due(s, qwen, true, clock.now()), SyncStart::Nothing) << "in line, nothing paused";

    // Nothing failed here, yet the paused app alone is enough for another run after a minute.
    note_connected_apps_sync(s, qwen, {false, false, true}, clock.now());
    clock.advance(60s);
    EXPECT_EQ(connected_apps_sync_due(s, qwen, true, clock.now()), SyncStart::Start) << "an app still paused";
}

TEST_F(ConnectedApps, ASyncRunReportsToTheLoopAlsoWhenItFails) {
    runtime::Runtime rt;
    // Fills in what the two runs share and leaves the job and the lock limit to the caller.
    const auto run_once = [&](SyncRun run) {
        auto [tx, rx] = request_channel();
        run.pool = &rt.blocking();
        run.data_root = root_;
        run.served = models({"qwen"});
        run.stop = stop_;
        run.requests = tx;
        rt.block_on(run_connected_apps_sync(std::move(run)));
        // The run has ended by now, so its report must already be in the channel and there is
        // nothing to wait for.
        auto got = rx.try_recv();
        EXPECT_TRUE(got);
        return got ? std::get<local::ConnectedToolsUpdated>(*got) : local::ConnectedToolsUpdated{};
    };

    SyncRun throws;
    // Replaces the real job. The exception must become a report with failed set and the models
    // still in it, as the loop would otherwise not learn that the run ended.
    throws.job = [](const fs::path&, std::vector<ServingModel>, const std::atomic<bool>&) -> ConnectedAppsSync {
        throw std::runtime_error("boom");
    };
    const auto thrown = run_once(std::move(throws));
    EXPECT_EQ(thrown.models, models({"qwen"}));
    EXPECT_EQ((ConnectedAppsSync{thrown.changed, thrown.failed, thrown.still_paused}),
              (ConnectedAppsSync{false, true, false}));
    EXPECT_TRUE(logs_.contains(Level::Warn, "updating connected tools failed", {{"error", "boom"}})) << logs_.text();

    connect_opencode(models({"qwen"}));
    // Taken after connecting, which needs the same lock.
    const auto holder = lock_held_elsewhere();
    // Sets no job, so the default one runs and meets the held lock. The short limit keeps the test
    // from waiting long.
    SyncRun locked;
    locked.lock_limit = 200ms;
    const auto held = run_once(std::move(locked));
    EXPECT_TRUE(held.failed);
    EXPECT_TRUE(logs_.contains(Level::Warn, "connected apps not updated to what serves",
                               {{"error", std::string(connect::kConnectLockTimeLimit)}}))
        << logs_.text();
}

// ---- session-only connections ----

// A process of the test's own, ended when the test says.
struct Sleeper {
    Sleeper() : child(std::move(*platform::spawn(platform::Command("/bin/sleep", {"60"})))) {}
    ~Sleeper() { end(); }
    // Kills the process and then waits for it, so that no zombie keeps its id in use. The flag
    // keeps the destructor from signalling that id a second time, when it may belong to another
    // process.
    void end() {
        if (ended) return;
        ::kill(static_cast<pid_t>(child.pid()), SIGKILL);
        (void)child.wait();
        ended = true;
    }
    // Pairs the real id with whatever start time the test gives: the true one, a wrong one or
    // none.
    platform::Proc recorded(std::optional<std::uint64_t> started) const { return {child.pid(), started}; }
    // Looks the process up, so it may be called only while the process runs.
    std::uint64_t started() const { return platform::find_process(child.pid())->started; }
    platform::Child child;
    bool ended = false;
};

TEST_F(ConnectedApps, SessionsWhoseProcessesEndedAreDisconnected) {
    EXPECT_FALSE(check_app_sessions(root_, 2s)) << "no sessions.json";
    EXPECT_TRUE(logs_.events().empty());
    EXPECT_FALSE(fs::exists(dir_)) << "nothing made for nothing to check";

    Sleeper running, gone;
    gone.end();
    struct Case {
        std::vector<platform::Proc> processes;
        bool ended;
    };
    // An id with the right start time is alive, and one with another start time isn't. Without a
    // start time the id alone decides, and a session with no processes counts as ended.
    const Case cases[] = {
        {{running.recorded(running.started())}, false},
        {{gone.recorded(std::nullopt)}, true},
        {{running.recorded(running.started() + 1)}, true},  // its id now names another process
        {{running.recorded(std::nullopt)}, false},
        {{}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.processes.size());
        connect_opencode(models({"qwen"}));
        write_sessions({{"opencode", c.processes}});
        EXPECT_EQ(check_app_sessions(root_, 2s), c.ended);
        EXPECT_EQ(connect::apps_in_session(dir_), c.ended ? std::vector<std::string>{} : std::vector<std::string>{"opencode"});
        // The user's text is back exactly when the session ended. For sessions that go on, the
        // test then puts the file back itself, so the next case starts from a disconnected app.
        EXPECT_EQ(read_text(opencode_file_) == kUsersOpenCode, c.ended);
        (void)connect::put_config_back(hold_connect_lock(dir_), dir_, "opencode", opencode_file_);
        write_sessions({});
    }
    EXPECT_TRUE(logs_.contains(Level::Info, "its session ended; disconnected", {{"app", "opencode"}}));
}

TEST_F(ConnectedApps, AnAppThatCantBeDisconnectedStaysForTheNextCheck) {
    UnyieldingClaude claude;
    // Holds pointers to the integrations, so claude is declared before it and outlives it.
    connect::ScopedIntegrations registered({&connect::opencode_integration(), &claude});
    connect_opencode(models({"qwen"}));
    // This app isn't among the registered ones. Its entry is dropped without a log line, and the
    // sessions file goes with the last entry.
    write_sessions({{"openwhispr", {}}});
    EXPECT_FALSE(check_app_sessions(root_, 2s)) << "an app with nothing to disconnect";
    EXPECT_FALSE(fs::exists(dir_ / connect::kSessionsFile));
    EXPECT_TRUE(logs_.events().empty()) << logs_.text();

    write_sessions({{"claude", {}}, {"opencode", {}}});
    // True because OpenCode was disconnected. Claude comes first and fails, which must not keep
    // the check from reaching the next app.
    EXPECT_TRUE(check_app_sessions(root_, 2s));
    EXPECT_EQ(logs_.count("its session ended, but it wasn't disconnected; trying again"), 1u);
    EXPECT_TRUE(logs_.contains(Level::Warn, "its session ended, but it wasn't disconnected; trying again",
                               {{"app", "claude"}, {"error", "settings locked"}}));
    EXPECT_EQ(logs_.count("its session ended; disconnected"), 1u);
    std::lock_guard hold(connect::app_sessions_lock());
    const auto left = connect::load_app_sessions(dir_);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].app, "claude");
}

TEST_F(ConnectedApps, ASessionCheckGivesUpOnALockHeldElsewhere) {
    // With no processes this session counts as ended, so a check that got the lock would
    // disconnect it. Its staying on the list shows that the check gave up.
    write_sessions({{"opencode", {}}});
    const auto holder = lock_held_elsewhere();
    EXPECT_FALSE(check_app_sessions(root_, 200ms));
    EXPECT_TRUE(logs_.contains(Level::Debug, "session connections not checked",
                               {{"error", std::string(connect::kConnectLockTimeLimit)}}))
        << logs_.text();
    EXPECT_EQ(connect::apps_in_session(dir_), std::vector<std::string>{"opencode"});
}

}  // namespace
}  // namespace strell_core::daemon
