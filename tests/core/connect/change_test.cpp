/*
 * Drives connects and disconnects through the runner, with a scripted tool in place of a real one
 * and HOME in a temporary folder. A run takes the connect lock, queues a requested record, lets
 * the tool work and then queues a resolution, unless the change is left waiting under the run's
 * operation. The tests read those records back with take_app_changes() and also check the steps
 * around the tool: recovery of a cut-short write before it, and the forgetting of sessions and
 * last use after it.
 */
#include "core/connect/change.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>

#include "core/connect/app_sessions.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/paused.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/used.hpp"
#include "core/files/fsutil.hpp"
#include "core/log/capture.hpp"
#include "core/platform/process_helper.hpp"
#include "tests/support/connect_lock_hold.hpp"
#include "tests/support/flock_holder.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/stub_integration.hpp"

using strell_test_support::hold_connect_lock;

namespace strell_core::connect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using log::Level;
using state::Pending;
using strell_test_support::read_text;
using strell_test_support::block_writes_of;
using strell_test_support::write_text;

using Step = std::function<Result<ChangeReport>()>;

// A tool whose connect and disconnect do what the test scripts.
class ScriptedTool : public strell_test_support::StubIntegration {
public:
    explicit ScriptedTool(const ToolInfo& info) : StubIntegration(info) {}

    Result<ChangeReport> connect(const ConnectRecordsLock&, const fs::path&, const ServingNow&,
                                 const ConnectOptions& options) const override {
        // Counted and noted before the script runs, so a step that fails still shows as called.
        ++connects;
        last_options = options;
        return on_connect ? on_connect() : ChangeReport{};
    }
    Result<ChangeReport> disconnect(const ConnectRecordsLock&, const fs::path&, const std::optional<fs::path>& project,
                                    bool apply_now) const override {
        ++disconnects;
        last_project = project;
        last_apply_now = apply_now;
        return on_disconnect ? on_disconnect() : ChangeReport{};
    }
    std::optional<CoreError> connect_obstacle() const override { return obstacle; }

    Step on_connect, on_disconnect;
    std::optional<CoreError> obstacle;
    // Mutable since connect() and disconnect() are const in the interface, yet must note their
    // calls.
    mutable int connects = 0, disconnects = 0;
    mutable ConnectOptions last_options;
    mutable std::optional<fs::path> last_project;
    mutable bool last_apply_now = false;
};

Pending run_waiting(std::string id, std::string tool, state::PendingChange change,
                std::optional<state::Operation> operation = std::nullopt) {
    Pending p = new_waiting_change(tool, std::move(change));
    // Sets a fixed id on the entry, whatever new_waiting_change() put there, so that tests can
    // tell entries apart.
    p.id = std::move(id);
    p.operation = std::move(operation);
    return p;
}

const AppChangeStep kRunRequested = StepRequested{};
AppChangeStep run_resolved(ChangeOutcome outcome, std::optional<std::string> code = std::nullopt) {
    return StepResolved{outcome, std::move(code)};
}

class AppChangeRunner : public ::testing::Test {
protected:
    // The queue of records is shared by the whole process; taking them here drops what is left
    // over.
    void SetUp() override { (void)take_app_changes(dir_); }
    void TearDown() override { (void)take_app_changes(dir_); }

    // The records of the run, each step with its id, app, action and origin.
    struct Seen {
        std::vector<AppChangeStep> steps;
        std::vector<std::string> ids;
    };
    Seen records(ChangeAction action, ChangeOrigin origin) {
        Seen seen;
        for (const AppChange& c : take_app_changes(dir_)) {
            seen.steps.push_back(c.step);
            seen.ids.push_back(c.change_id);
            // A record of an earlier change has its own origin, the desktop, and would fail the
            // checks for a command-line run; its step and id are still returned.
            if (c.change_id.starts_with("earlier")) continue;
            EXPECT_EQ(c.app, "codex");
            EXPECT_EQ(c.action, action);
            EXPECT_EQ(c.initiated_from, origin);
        }
        return seen;
    }

    // Order matters from here on: HOME and dir_ are built from tmp_, and the registry is given the
    // address of codex_, so members are made after what they use and destroyed before it.
    strell_test_support::TempDir tmp_{"runner"};
    strell_test_support::ScopedEnv home_{"HOME", tmp_.path().string()};
    fs::path dir_ = tmp_ / "state" / "connect";
    ScriptedTool codex_{kCodexInfo};
    ScopedIntegrations registry_{{&codex_}};
    ServingNow serving_{{}, "http://127.0.0.1:8100"};
    log::Capture logs_{"strell_core::connect::change", "tarnwick::ui::commands"};
};

TEST_F(AppChangeRunner, RecordsEachChangeFromItsRequestToItsResolution) {
    const state::Operation earlier{"earlier", ChangeAction::Connect, ChangeOrigin::Desktop};
    struct Case {
        const char* name;
        std::vector<Pending> before;
        Step change;
        std::vector<AppChangeStep> steps;  // after the requested one
        bool cancelled_first = false;      // the second record is the earlier change's
    };
    // An I/O error is recorded as config_write_failed and a JSON error as config_unreadable; a
    // coded error keeps its code, and a plain message becomes unknown_sanitised, so its words
    // don't reach the record.
    const std::vector<Case> cases = {
        {"applied", {}, [] { return ChangeReport{}; }, {run_resolved(ChangeOutcome::Applied)}},
        {"I/O failure", {}, []() -> Result<ChangeReport> {
             return unexpected(CoreError::io(std::make_error_code(std::errc::permission_denied)));
         }, {run_resolved(ChangeOutcome::Failed, "config_write_failed")}},
        {"JSON failure", {}, []() -> Result<ChangeReport> { return unexpected(CoreError::json("bad")); },
         {run_resolved(ChangeOutcome::Failed, "config_unreadable")}},
        {"coded failure", {}, []() -> Result<ChangeReport> {
             return unexpected(CoreError::coded("no_model_served", "no language model is serving on this device"));
         }, {run_resolved(ChangeOutcome::Failed, "no_model_served")}},
        {"message failure", {}, []() -> Result<ChangeReport> { return unexpected(CoreError::other("odd")); },
         {run_resolved(ChangeOutcome::Failed, "unknown_sanitised")}},
        {"leaves a waiting update", {}, [this]() -> Result<ChangeReport> {
             // A waiting update doesn't hold the change open: the run is still resolved as
             // applied.
             if (auto r = pending_changes_locked(dir_, "codex", {run_waiting("u", "codex", state::PendingUpdate{})}); !r)
                 return unexpected(r.error());
             return ChangeReport{};
         }, {run_resolved(ChangeOutcome::Applied)}},
        {"replaces an earlier waiting connect", {run_waiting("w", "codex", state::PendingConnect{}, earlier)},
         [this]() -> Result<ChangeReport> {
             // An empty list for the tool takes away the earlier connect; as that was the
             // operation's last entry, its cancellation is queued between this run's request and
             // its resolution.
             if (auto r = pending_changes_locked(dir_, "codex", {}); !r) return unexpected(r.error());
             return ChangeReport{};
         }, {run_resolved(ChangeOutcome::Cancelled), run_resolved(ChangeOutcome::Applied)}, true},
        {"removes two entries of one earlier change",
         {run_waiting("w1", "codex", state::PendingConnect{}, earlier), run_waiting("w2", "codex", state::PendingConnect{}, earlier)},
         [this]() -> Result<ChangeReport> {
             // Both entries belong to one operation, so their removal gives a single cancellation,
             // not two.
             if (auto r = cancel_waiting_change(dir_, "codex"); !r) return unexpected(r.error());
             return ChangeReport{};
         }, {run_resolved(ChangeOutcome::Cancelled), run_resolved(ChangeOutcome::Applied)}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(save_pending_changes(dir_, c.before));
        codex_.on_connect = c.change;
        const auto result = connect_from_cli(codex_, dir_, serving_, {});
        // The call fails exactly when the last expected step is a failure; a cancelled earlier
        // change doesn't affect it.
        EXPECT_EQ(result.has_value(), std::get<StepResolved>(c.steps.back()).outcome != ChangeOutcome::Failed);
        const Seen seen = records(ChangeAction::Connect, ChangeOrigin::Cli);
        ASSERT_EQ(seen.steps.size(), c.steps.size() + 1);
        EXPECT_EQ(seen.steps[0], kRunRequested);
        EXPECT_EQ(std::vector<AppChangeStep>(seen.steps.begin() + 1, seen.steps.end()), c.steps);
        // The request and the final resolution share the run's id, also when another change's
        // cancellation stands between them.
        EXPECT_EQ(seen.ids.back(), seen.ids.front());
        if (c.cancelled_first) {
            EXPECT_EQ(seen.ids[1], "earlier");
        }
        // The running flag must be down again after a failure too, not just after success.
        EXPECT_FALSE(app_change_running());
        ASSERT_TRUE(save_pending_changes(dir_, {}));
    }
}

TEST_F(AppChangeRunner, AChangeLeftWaitingResolvesLaterUnlessItCantBeMarked) {
    codex_.on_disconnect = [this]() -> Result<ChangeReport> {
        // The disconnect leaves an entry that waits, so the run queues no resolution yet and marks
        // the entry with its own operation.
        if (auto r = pending_changes_locked(dir_, "codex", {run_waiting("d", "codex", state::PendingDisconnect{})}); !r)
            return unexpected(r.error());
        return ChangeReport{{"waits"}, {}, {}, {}};
    };
    auto waits = disconnect_each_from_cli(codex_, dir_, std::nullopt, false);
    ASSERT_TRUE(waits);
    EXPECT_EQ(waits->done, std::vector<std::string>{"waits"});
    const Seen seen = records(ChangeAction::Disconnect, ChangeOrigin::Cli);
    EXPECT_EQ(seen.steps, std::vector<AppChangeStep>{kRunRequested});
    const auto list = load_pending_changes(dir_);
    ASSERT_EQ(list.size(), 1u);
    // The entry carries the id of the request, which lets a later resolution be matched to it.
    EXPECT_EQ(list[0].operation, (state::Operation{seen.ids[0], ChangeAction::Disconnect, ChangeOrigin::Cli}));

    // The marking fails: the change still succeeds, resolved as cancelled.
    ASSERT_TRUE(save_pending_changes(dir_, {}));
    codex_.on_disconnect = [this]() -> Result<ChangeReport> {
        // The entry is saved first and the lock's path is blocked by a folder after that, so the
        // tool's own step succeeds and only the runner's marking fails.
        if (auto r = save_pending_changes(dir_, std::vector{run_waiting("d2", "codex", state::PendingDisconnect{})}); !r)
            return unexpected(r.error());
        fs::remove(dir_ / "pending.lock");
        fs::create_directories(dir_ / "pending.lock" / "in-the-way");
        return ChangeReport{};
    };
    ASSERT_TRUE(disconnect_each_from_cli(codex_, dir_, std::nullopt, true));
    EXPECT_TRUE(codex_.last_apply_now);
    // An entry without the operation can't report on it later, so the request gets its resolution
    // now instead of staying open.
    EXPECT_EQ(records(ChangeAction::Disconnect, ChangeOrigin::Cli).steps,
              (std::vector<AppChangeStep>{kRunRequested, run_resolved(ChangeOutcome::Cancelled, "config_write_failed")}));
    EXPECT_TRUE(logs_.contains(Level::Debug, "waiting change not marked for the analytics")) << logs_.text();
}

TEST_F(AppChangeRunner, AConnectLockThatCantBeHadStopsTheChangeBeforeItRuns) {
    // Holds connect.lock for the whole test, so the run's wait ends by the 100 ms deadline.
    strell_test_support::FlockHolder other(dir_ / "connect.lock", tmp_ / "held");
    platform::BlockingDeadlineScope deadline(std::chrono::steady_clock::now() + 100ms);
    bool ran = false;
    auto r = run_app_change(dir_, "codex", ChangeAction::Connect, ChangeOrigin::Cli,
                            [&](const ConnectRecordsLock&) -> Result<int> {
        ran = true;
        return 1;
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), std::string(kConnectLockTimeLimit));
    EXPECT_FALSE(ran);
    // No request was queued either, so none is left without a resolution.
    EXPECT_TRUE(take_app_changes(dir_).empty());
}

TEST_F(AppChangeRunner, ToolStepsRecoverFirstAndForgetSessionsAndLastUseAfter) {
    // A journalled write cut short between the file and its record.
    const fs::path config = tmp_ / ".codex" / "config.json";
    write_text(config, "{}\n");
    const auto cut_short = [&](int value) {
        // Stopping at Replaced leaves the config file already changed but the journal's .prepared
        // file still there, the state that recovery has to deal with.
        set_journal_step_observer([](JournalStep step, const fs::path&) {
            return step == JournalStep::Replaced ? StepVerdict::Stop : StepVerdict::GoOn;
        });
        ASSERT_FALSE(write_config_journalled(hold_connect_lock(dir_), dir_,
                                             {"codex", config, std::vector{ConfigEdit{{"a"}, value}}}));
        // The observer is global; left set, it would cut short the journalled writes that follow
        // as well.
        set_journal_step_observer({});
    };
    // A leftover .prepared file in the state folder is the sign that a write still awaits
    // recovery.
    const auto prepared = [&] {
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().extension() == ".prepared") return true;
        return false;
    };
    // An ASSERT inside a lambda only returns from the lambda, so this wrapper is needed to end the
    // test on failure.
    ASSERT_NO_FATAL_FAILURE(cut_short(1));
    ASSERT_TRUE(prepared());

    // Lists codex beside claude, so a check can see that only the tool's own entry goes.
    const auto sessions = [&] {
        std::lock_guard hold(app_sessions_lock());
        ASSERT_TRUE(write_app_sessions(dir_, std::vector<state::AppSession>{{"codex", {}}, {"claude", {}}}));
    };
    const auto codex_session = [&] {
        const std::vector<std::string> apps = apps_in_session(dir_);
        return std::find(apps.begin(), apps.end(), "codex") != apps.end();
    };

    bool recovered_first = false;
    codex_.on_connect = [&]() -> Result<ChangeReport> {
        // Looked at from inside the tool's step: after the call it couldn't be told whether
        // recovery ran before the tool or after it.
        recovered_first = !prepared();
        return ChangeReport{};
    };
    sessions();
    ASSERT_TRUE(record_app_use(dir_, "codex", 5));
    ConnectOptions options;
    options.model = "qwen";
    ASSERT_TRUE(run_tool_connect(hold_connect_lock(dir_), codex_, dir_, serving_, options));
    EXPECT_TRUE(recovered_first);
    EXPECT_EQ(codex_.last_options.model, "qwen");
    EXPECT_EQ(apps_in_session(dir_), std::vector<std::string>{"claude"});
    EXPECT_FALSE(app_was_used(dir_, "codex"));

    // A disconnect recovers first too and clears the last use; only one of
    // the whole tool forgets its session.
    sessions();
    ASSERT_NO_FATAL_FAILURE(cut_short(2));
    recovered_first = false;
    codex_.on_disconnect = [&]() -> Result<ChangeReport> {
        recovered_first = !prepared();
        return ChangeReport{};
    };
    ASSERT_TRUE(record_app_use(dir_, "codex", 6));
    // A project is given here, so the tool's session stays listed, while its last use is cleared
    // all the same.
    ASSERT_TRUE(run_tool_change(hold_connect_lock(dir_), codex_, dir_, tmp_ / "project", false));
    EXPECT_TRUE(recovered_first);
    EXPECT_EQ(codex_.last_project, tmp_ / "project");
    EXPECT_TRUE(codex_session());
    EXPECT_FALSE(app_was_used(dir_, "codex"));
    ASSERT_TRUE(record_app_use(dir_, "codex", 7));
    ASSERT_TRUE(run_tool_change(hold_connect_lock(dir_), codex_, dir_, std::nullopt, false));
    EXPECT_FALSE(codex_session());
    EXPECT_FALSE(app_was_used(dir_, "codex"));
    codex_.on_disconnect = nullptr;

    // Sessions that can't be written fail the step after the files changed.
    sessions();
    block_writes_of(dir_ / "sessions.json");
    const int before = codex_.disconnects;
    auto failed = run_tool_change(hold_connect_lock(dir_), codex_, dir_, std::nullopt, false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), CoreErrorKind::Io);
    // The tool had already run when the sessions write failed, so an error here doesn't mean that
    // nothing was changed.
    EXPECT_EQ(codex_.disconnects, before + 1);

    // The integration's own error comes back as it was.
    codex_.on_connect = []() -> Result<ChangeReport> { return unexpected(CoreError::coded("model_not_offered", "no")); };
    auto refused = run_tool_connect(hold_connect_lock(dir_), codex_, dir_, serving_, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "model_not_offered");
}

TEST_F(AppChangeRunner, PuttingOneFileBackSaysWhatHappened) {
    const fs::path existed = tmp_ / ".codex" / "a.json";
    const fs::path created = tmp_ / ".codex" / "b.json";
    const fs::path edited = tmp_ / ".codex" / "c.json";
    write_text(existed, "{\"x\": 1}\n");
    write_text(edited, "{\"x\": 1}\n");
    // Each write sets "tarnwick" to true: two of the files exist beforehand, and b.json is created
    // by its write.
    for (const fs::path& f : {existed, created, edited})
        ASSERT_TRUE(write_config_journalled(hold_connect_lock(dir_), dir_,
                                            {"codex", f, std::vector{ConfigEdit{{"tarnwick"}, true}}}));
    // Stands for the user's own edit after connecting: x goes from 1 to 2, so the old content
    // can't simply be put back and only the "tarnwick" member is taken out.
    write_text(edited, "{\"tarnwick\": true, \"x\": 2}\n");

    const auto line = [&](const fs::path& f) {
        auto r = disconnect_tool_files(hold_connect_lock(dir_), dir_, codex_, f);
        EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
        // Anything but a success with exactly one line gives "?", which matches none of the
        // expected sentences.
        return r && r->done.size() == 1 ? r->done[0] : std::string("?");
    };
    EXPECT_EQ(line(existed), "Disconnected Codex: restored ~/.codex/a.json.");
    EXPECT_EQ(line(created), "Disconnected Codex: removed ~/.codex/b.json (it didn't exist before connect).");
    EXPECT_EQ(line(edited),
              "Disconnected Codex: removed the Tarnwick Strell settings from ~/.codex/c.json (your other edits are kept).");
    // The first call used up the record of this file, so a second one finds nothing to put back
    // and still succeeds.
    EXPECT_EQ(line(existed), "Codex isn't connected through ~/.codex/a.json.");
}

TEST_F(AppChangeRunner, TheDesktopSeesInfoAndNotesThenWarnings) {
    // The done line has no place in the outcome, and the warning is appended to the notes.
    EXPECT_EQ(outcome_from_report(ChangeReport{{"done"}, {"next"}, {"note"}, {"warning"}}),
              (ConnectOutcome{{"next"}, {"note", "warning"}}));
}

TEST_F(AppChangeRunner, DisconnectingAnAppThatOnlyWaitsToBeTickedAgainKeepsItOff) {
    // For an app on the paused list, the disconnect only takes its entry off: the tool's own
    // disconnect isn't called, and the file goes with its last entry.
    ASSERT_TRUE(
        save_paused(hold_connect_lock(dir_), dir_, std::vector<Paused>{{"codex", {}, std::string("m"), {}, {}}}));
    auto desktop = disconnect_from_desktop(codex_, dir_);
    ASSERT_TRUE(desktop) << desktop.error().to_string();
    EXPECT_EQ(*desktop, (ConnectOutcome{{"Codex stays off when a model serves again."}, {}}));
    EXPECT_EQ(codex_.disconnects, 0);
    EXPECT_FALSE(fs::exists(dir_ / "paused.json"));
    EXPECT_EQ(records(ChangeAction::Disconnect, ChangeOrigin::Desktop).steps,
              (std::vector<AppChangeStep>{kRunRequested, run_resolved(ChangeOutcome::Applied)}));
    EXPECT_TRUE(logs_.contains(Level::Info, "app stays off when a model serves again", {{"app", "codex"}}))
        << logs_.text();

    // Not on the list: the tool's own disconnect.
    codex_.on_disconnect = [] { return ChangeReport{{"line"}, {"info"}, {"note"}, {"warn"}}; };
    auto plain = disconnect_from_desktop(codex_, dir_);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, (ConnectOutcome{{"info"}, {"note", "warn"}}));
    EXPECT_EQ(codex_.disconnects, 1);
    // The desktop doesn't ask for the change to be applied now.
    EXPECT_FALSE(codex_.last_apply_now);
    (void)take_app_changes(dir_);

    // The command line prints the line.
    ASSERT_TRUE(save_paused(hold_connect_lock(dir_), dir_, std::vector<Paused>{{"codex", {}, {}, {}, {}}}));
    std::ostringstream out, err;
    ASSERT_TRUE(disconnect_from_cli(codex_, dir_, std::nullopt, out, err));
    EXPECT_EQ(out.str(), "Codex stays off when a model serves again.\n");
    EXPECT_EQ(codex_.disconnects, 1);

    // With a project the list stays as it is and the tool disconnects.
    ASSERT_TRUE(save_paused(hold_connect_lock(dir_), dir_, std::vector<Paused>{{"codex", {}, {}, {}, {}}}));
    const std::string listed = read_text(dir_ / "paused.json");
    // Clears the earlier line, so out holds just the next call's text; err isn't cleared, and its
    // exact check below also shows that the first call wrote nothing there.
    out.str("");
    ASSERT_TRUE(disconnect_from_cli(codex_, dir_, tmp_ / "p", out, err));
    EXPECT_EQ(read_text(dir_ / "paused.json"), listed);
    EXPECT_EQ(codex_.disconnects, 2);
    // Done lines and info go to out; notes and warnings go to err, each with its prefix.
    EXPECT_EQ(out.str(), "line\ninfo\n");
    EXPECT_EQ(err.str(), "note: note\nwarning: warn\n");
}

TEST_F(AppChangeRunner, TheDesktopConnectsOnlyTheThreeTools) {
    // Ids must match exactly: another tool, a capital letter, a suffix and an empty id are
    // refused, with the id repeated in the error.
    for (const char* id : {"openwhispr", "Codex", "codex:chatgpt", ""}) {
        auto r = connect_from_desktop(dir_, id, serving_, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "unknown app " + std::string(id));
    }
    // The obstacle is asked about before the run starts, so the tool isn't called and no request
    // is queued.
    codex_.obstacle = CoreError::other("Codex isn't ready");
    auto not_ready = connect_from_desktop(dir_, "codex", serving_, {});
    ASSERT_FALSE(not_ready);
    EXPECT_EQ(not_ready.error().to_string(), "Codex isn't ready");
    EXPECT_EQ(codex_.connects, 0);
    EXPECT_TRUE(take_app_changes(dir_).empty());

    codex_.obstacle.reset();
    codex_.on_connect = [] { return ChangeReport{{}, {"Codex now uses Strell."}, {}, {}}; };
    auto connected = connect_from_desktop(dir_, "codex", serving_, {});
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->info, std::vector<std::string>{"Codex now uses Strell."});
    EXPECT_EQ(records(ChangeAction::Connect, ChangeOrigin::Desktop).steps,
              (std::vector<AppChangeStep>{kRunRequested, run_resolved(ChangeOutcome::Applied)}));
}

}  // namespace
}  // namespace strell_core::connect
