// The preferences page's tool commands on the in-process desktop state, with
// a stand-in integration: which tool ids they take, what the page gets from
// a change's report, what they log, and when the agent hears of it.

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "core/connect/change.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/paused.hpp"
#include "core/connect/pending.hpp"
#include "core/log/capture.hpp"
#include "core/settings/paths.hpp"
#include "core/state/desired.hpp"
#include "tests/support/connect_lock_hold.hpp"
#include "tests/support/desktop_ui.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/flock_holder.hpp"
#include "tests/support/status_models.hpp"
#include "tests/support/stub_integration.hpp"

using strell_test_support::hold_connect_lock;

namespace tarnwick::ui::commands {
namespace {

namespace fs = std::filesystem;
namespace sc = strell_core;
namespace cn = sc::connect;
namespace local = sc::daemon::local;
using namespace std::chrono_literals;
using sc::log::Level;
using strell_test_support::read_text;
using strell_test_support::TestUi;
using strell_test_support::write_text;

// A tool whose connect picks its model as the real ones do and reports what
// the test says.
class PageTool : public strell_test_support::StubIntegration {
public:
    explicit PageTool(const cn::ToolInfo& info) : StubIntegration(info) {}

    // Runs the hook and records what it was handed before it picks a model, so seen and asked are
    // filled in even when the choice fails. The choice goes through choose_serving_model, so its
    // error texts are the real ones; the report comes back just when a model was found.
    sc::Result<cn::ChangeReport> connect(const cn::ConnectRecordsLock&, const fs::path&, const cn::ServingNow& serving,
                                         const cn::ConnectOptions& options) const override {
        if (during) during();
        seen = serving;
        asked = options.model;
        auto model = cn::choose_serving_model(serving.models, options.model);
        if (!model) return sc::unexpected(std::move(model).error());
        return report;
    }
    sc::Result<cn::ChangeReport> disconnect(const cn::ConnectRecordsLock&, const fs::path&,
                                            const std::optional<fs::path>&, bool) const override {
        ++disconnects;
        return report;
    }

    // Given back by both connect and disconnect. Left empty, it reaches the page as
    // {"info":[],"notes":[]}, which several tests expect.
    cn::ChangeReport report;
    // Runs inside the connect, on the blocking pool.
    std::function<void()> during;
    // Mutable because connect and disconnect are const in the interface, yet have to note what
    // they were called with. Read these after the command has answered, since it runs on another
    // thread.
    mutable cn::ServingNow seen;
    mutable std::optional<std::string> asked;
    mutable int disconnects = 0;
};

// The order of the members matters. dir_ is computed from the root of t_, and registry_ holds a
// pointer to codex_, so codex_ must be built before it and destroyed after it.
class ToolCommands : public ::testing::Test {
protected:
    // take_app_changes empties the list as it reads it. Doing so before and after each test keeps
    // one test's changes out of the next one's checks.
    void SetUp() override { (void)cn::take_app_changes(dir_); }
    void TearDown() override { (void)cn::take_app_changes(dir_); }

    void serve_qwen() { strell_test_support::serve_qwen(t_, t_.ui().status().phase); }

    // Folds a result into one string, so a test can compare success and failure alike; the "error:
    // " prefix keeps a failure from passing for an answer.
    std::string answer_of(const CommandResult& r) { return r ? *r : "error: " + r.error(); }
    // Takes one request off the queue, so each call uses up one notice. An empty queue is replaced
    // by a Reload, which isn't a ConnectChanged and so gives false, the same as a request of
    // another kind.
    bool agent_told() { return std::holds_alternative<local::ConnectChanged>(t_.agent().requests.try_recv().value_or(local::Reload{})); }
    bool agent_told_nothing() { return !t_.agent().requests.try_recv().has_value(); }

    TestUi t_;
    fs::path dir_ = sc::paths::connect_state_dir(t_.root());
    PageTool codex_{cn::kCodexInfo};
    cn::ScopedIntegrations registry_{{&codex_}};
    sc::log::Capture logs_{"tarnwick::ui::commands"};
};

// The ids are matched exactly: a capital letter or an added ":chatgpt" is enough to be unknown.
// The two commands then differ. A refused connect is logged and still tells the agent, while a
// refused disconnect does neither, so the queue must be empty again before the next id.
TEST_F(ToolCommands, OnlyTheThreeToolIdsAreTakenAndConnectStillTellsTheAgent) {
    for (const std::string id : {"Claude", "openwhispr", "codex:chatgpt"}) {
        SCOPED_TRACE(id);
        logs_.clear();
        EXPECT_EQ(answer_of(t_.call("preferences", "connect_tool", R"({"tool":")" + id + R"("})")),
                  "error: unknown app " + id);
        EXPECT_TRUE(logs_.contains(Level::Warn, "app not connected", {{"app", id}, {"error", "unknown app " + id}}))
            << logs_.text();
        EXPECT_TRUE(agent_told());

        logs_.clear();
        EXPECT_EQ(answer_of(t_.call("preferences", "disconnect_tool", R"({"tool":")" + id + R"("})")),
                  "error: unknown app " + id);
        EXPECT_TRUE(logs_.events().empty()) << logs_.text();
        EXPECT_TRUE(agent_told_nothing());
    }
}

TEST_F(ToolCommands, AConnectGivesThePageInfoThenNotesAndWarningsButNoConsoleLines) {
    serve_qwen();
    // The four lists are console lines, info, notes and warnings. The page gets info as it is and
    // the last two joined, notes first; the console lines are left out.
    codex_.report = cn::ChangeReport{{"console only"}, {"Codex now uses qwen."}, {"a note"}, {"a warning"}};
    EXPECT_EQ(answer_of(t_.call("preferences", "connect_tool", R"({"tool":"codex","model":null})")),
              R"({"info":["Codex now uses qwen."],"notes":["a note","a warning"]})");
    EXPECT_EQ(codex_.seen.base_url, "http://127.0.0.1:8123");
    ASSERT_EQ(codex_.seen.models.size(), 1u);
    EXPECT_EQ(codex_.seen.models[0].name, "qwen");
    EXPECT_EQ(codex_.asked, std::nullopt);
    EXPECT_TRUE(logs_.contains(Level::Info, "app connected", {{"app", "codex"}})) << logs_.text();
    EXPECT_TRUE(agent_told());
    // No model asked for: a connect, whatever the journal holds.
    const auto changes = cn::take_app_changes(dir_);
    ASSERT_FALSE(changes.empty());
    // Without a model in the request the change is recorded as a Connect. The ChangeModel further
    // down needs both a named model and a journal record for the tool.
    EXPECT_EQ(changes[0].action, cn::ChangeAction::Connect);
    EXPECT_EQ(changes[0].initiated_from, cn::ChangeOrigin::Desktop);

    // The name must be one that is serving. The failure lists the ones to choose from, and qwen is
    // the only one here.
    EXPECT_EQ(answer_of(t_.call("preferences", "connect_tool", R"({"tool":"codex","model":"llama"})")),
              "error: 'llama' isn't serving here; choose one of: qwen");
    (void)cn::take_app_changes(dir_);

    // A model asked for while the journal holds the tool's record: a model change.
    const fs::path config = t_.root() / "home" / ".codex" / "config.toml";
    write_text(config, "# mine\nmodel = \"o3\"\n");
    const std::vector<cn::ConfigEdit> edits{{{"model"}, boost::json::value("qwen")}};
    // Writes the config through the journal, which leaves the record that the next connect finds.
    // The lock lives just for this statement; if it were kept in a variable, the connect below
    // would wait for it.
    ASSERT_TRUE(cn::write_config_journalled(hold_connect_lock(dir_), dir_, {"codex", config, edits}));
    EXPECT_EQ(answer_of(t_.call("preferences", "connect_tool", R"({"tool":"codex","model":"qwen"})")),
              R"({"info":["Codex now uses qwen."],"notes":["a note","a warning"]})");
    EXPECT_EQ(codex_.asked, std::optional<std::string>("qwen"));
    const auto moved = cn::take_app_changes(dir_);
    ASSERT_FALSE(moved.empty());
    EXPECT_EQ(moved[0].action, cn::ChangeAction::ChangeModel);
}

TEST_F(ToolCommands, AQuitWhileAConnectRunsSaysItFinishesThatChangeFirst) {
    serve_qwen();
    // Two signals make the overlap certain without sleeping: entered says the connect is inside
    // the tool, and release lets it go on. A promise can be set once, so the hook allows for a
    // single connect.
    std::promise<void> entered, release;
    const auto released = release.get_future().share();
    codex_.during = [&] {
        entered.set_value();
        released.wait();
    };
    auto connecting = t_.start_call("preferences", "connect_tool", R"({"tool":"codex","model":null})");
    // Wait here first: before the connect has entered the tool, the list of running changes might
    // still be empty and the quit would have nothing to wait for.
    entered.get_future().wait();
    EXPECT_EQ(t_.ui().changes.names(), std::vector<std::string>{"Codex"});
    EXPECT_EQ(answer_of(t_.call("preferences", "quit_app", "{}")), "null");
    // The quit answers at once and its notice comes later, so the test polls for it.
    ASSERT_TRUE(strell_test_support::eventually([&] { return !t_.toolkit.notices().empty(); }));
    EXPECT_EQ(t_.toolkit.notices().front(),
              (std::pair<std::string, std::string>{"Tarnwick Strell is quitting", "Finishing the change to Codex's settings first."}));
    // This has to come before connecting.get(), which would otherwise wait for ever on a connect
    // that is itself waiting for this signal.
    release.set_value();
    EXPECT_EQ(answer_of(connecting.get()), R"({"info":[],"notes":[]})");
    EXPECT_TRUE(t_.ui().changes.names().empty());
}

TEST_F(ToolCommands, ADesiredStateDamagedFromOutsideIsReadAsTheAgentWouldAndLeftAsItIs) {
    // Saved twice, so that the last good state is kept beside it.
    serve_qwen();
    serve_qwen();
    const fs::path desired = sc::paths::desired_file(t_.root());
    // JSON cut off in the middle can't be parsed, so the reader has to turn to the kept copy; that
    // is where qwen comes from in the checks below.
    write_text(desired, "{\"pipelines\": [");
    EXPECT_EQ(answer_of(t_.call("preferences", "connect_tool", R"({"tool":"codex","model":null})")),
              R"({"info":[],"notes":[]})");
    ASSERT_EQ(codex_.seen.models.size(), 1u);
    EXPECT_EQ(codex_.seen.models[0].name, "qwen");
    // The agent owns the file and settles it; the desktop only reads.
    EXPECT_EQ(read_text(desired), "{\"pipelines\": [");
    EXPECT_FALSE(fs::exists(sc::state::desired_damaged_file(t_.root())));
}

// No model was set to serve, so the tool gets an empty list and choose_serving_model supplies the
// text. The request leaves out "model" altogether, which counts the same as null. As with an
// unknown id, the agent is told although the connect failed.
TEST_F(ToolCommands, NothingServingIsTheToolsOwnFailure) {
    EXPECT_EQ(answer_of(t_.call("preferences", "connect_tool", R"({"tool":"codex"})")),
              "error: no language model is serving on this device; deploy one and turn on serving in Control");
    EXPECT_TRUE(logs_.contains(Level::Warn, "app not connected", {{"app", "codex"}})) << logs_.text();
    EXPECT_TRUE(agent_told());
}

TEST_F(ToolCommands, DisconnectingAToolThatOnlyWaitsToBeTickedAgainKeepsItOff) {
    // A paused record means the tool was already taken off its model and waits for one to serve
    // again. Disconnecting then just has to drop the record, so the tool itself isn't called, and
    // paused.json goes when its last entry does.
    ASSERT_TRUE(cn::save_paused(hold_connect_lock(dir_), dir_,
                                std::vector<cn::Paused>{{"codex", {}, std::string("qwen"), {}, {}}}));
    EXPECT_EQ(answer_of(t_.call("preferences", "disconnect_tool", R"({"tool":"codex"})")),
              R"({"info":["Codex stays off when a model serves again."],"notes":[]})");
    EXPECT_EQ(codex_.disconnects, 0);
    EXPECT_FALSE(fs::exists(dir_ / "paused.json"));
    EXPECT_TRUE(logs_.contains(Level::Info, "app disconnected", {{"app", "codex"}})) << logs_.text();
    EXPECT_TRUE(agent_told());

    codex_.report = cn::ChangeReport{{"console only"}, {"Codex is back on its own settings."}, {}, {"a warning"}};
    // With the paused record gone, the same command now reaches the tool: the count goes from 0 to
    // 1 and the answer comes from the tool's report.
    EXPECT_EQ(answer_of(t_.call("preferences", "disconnect_tool", R"({"tool":"codex"})")),
              R"({"info":["Codex is back on its own settings."],"notes":["a warning"]})");
    EXPECT_EQ(codex_.disconnects, 1);
}

TEST_F(ToolCommands, AFullChannelDropsTheDisconnectNoticeWhileConnectWaitsForRoom) {
    // Fills the agent's queue until a send is turned down. The filling is made of Reload requests,
    // so a ConnectChanged among them can be told apart later.
    while (t_.ui().channels.commands.try_send(sc::daemon::LocalRequest(local::Reload{})) == sc::runtime::TrySend::sent) {
    }
    // Both commands answer normally although their notice finds no place: they try once and let it
    // go. Waiting here would hang the test, as nobody is emptying the queue.
    EXPECT_EQ(answer_of(t_.call("preferences", "disconnect_tool", R"({"tool":"codex"})")), R"({"info":[],"notes":[]})");
    EXPECT_EQ(answer_of(t_.call("preferences", "cancel_pending_tool", R"({"tool":"codex"})")), "null");

    auto connect = t_.start_call("preferences", "connect_tool", R"({"tool":"codex"})");
    EXPECT_EQ(connect.wait_for(300ms), std::future_status::timeout) << "it waits for a place";
    // Taking one request frees the one place the connect waits for. Its answer is a failure, since
    // nothing is serving, but it comes after the notice has been queued.
    ASSERT_TRUE(t_.agent().requests.try_recv());
    ASSERT_EQ(connect.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(connect.get());
    // The seven places left of the filling, then the connect's notice.
    std::vector<sc::daemon::LocalRequest> queued;
    while (auto r = t_.agent().requests.try_recv()) queued.push_back(std::move(*r));
    // The queue is full again and the notice stands last, behind the older requests. Had a dropped
    // notice got in after all, the connect's would not have found its place.
    ASSERT_EQ(queued.size(), sc::daemon::kRequestChannelCapacity);
    EXPECT_TRUE(std::holds_alternative<local::ConnectChanged>(queued.back()));
}

TEST_F(ToolCommands, AHeldConnectLockKeepsTheChangesWaitingButNotTheOtherCommands) {
    // Holds connect.lock from outside the commands, as another program changing the same tools
    // would.
    strell_test_support::FlockHolder holder(dir_ / "connect.lock", t_.root() / "held");
    std::vector<std::future<CommandResult>> waiting;
    // More than the runtime has threads: each waits on the blocking pool.
    for (int i = 0; i < 6; ++i) waiting.push_back(t_.start_call("preferences", "disconnect_tool", R"({"tool":"codex"})"));
    // The status command needs no connect lock. If the waiting disconnects took up the runtime's
    // own threads, this call would get no thread and run into the five seconds.
    auto status = t_.start_call("preferences", "status", "{}");
    ASSERT_EQ(status.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(status.get());
    EXPECT_EQ(waiting[0].wait_for(100ms), std::future_status::timeout);
    // Frees the lock, and the six disconnects then take it one after another; each has to finish,
    // in whatever order they get it.
    holder.stop();
    for (auto& w : waiting) {
        ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(w.get());
    }
}

TEST_F(ToolCommands, CancellingAWaitingChangeTellsTheAgentEvenWhenNoneWaited) {
    EXPECT_EQ(answer_of(t_.call("preferences", "cancel_pending_tool", R"({"tool":"codex"})")), "null");
    EXPECT_TRUE(logs_.contains(Level::Info, "waiting change cancelled", {{"app", "codex"}})) << logs_.text();
    EXPECT_TRUE(agent_told());

    // Two tools have a waiting change, and cancelling one must leave the other in the file.
    ASSERT_TRUE(cn::save_pending_changes(dir_, std::vector{cn::new_waiting_change("codex", sc::state::PendingConnect{}),
                                                           cn::new_waiting_change("claude", sc::state::PendingConnect{})}));
    EXPECT_EQ(answer_of(t_.call("preferences", "cancel_pending_tool", R"({"tool":"codex"})")), "null");
    const auto left = cn::load_pending_changes(dir_);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].tool, "claude");
    EXPECT_TRUE(agent_told());

    // pending.lock can't be taken: the error, nothing logged, nobody told.
    fs::remove(dir_ / "pending.lock");
    // A folder under the lock's name can't be opened as a lock file, which makes the failure
    // certain. The text after "error: " depends on the system, so just the prefix is compared;
    // rfind with position 0 looks at the start alone.
    fs::create_directories(dir_ / "pending.lock");
    logs_.clear();
    EXPECT_EQ(answer_of(t_.call("preferences", "cancel_pending_tool", R"({"tool":"claude"})")).rfind("error: ", 0), 0u);
    EXPECT_TRUE(logs_.events().empty()) << logs_.text();
    EXPECT_TRUE(agent_told_nothing());
}

TEST_F(ToolCommands, OfferAgainForgetsTheInvitationRecord) {
    // Both records are incomplete on purpose. Codex's is removed whole, not just switched to not
    // suppressed, while claude's is written back with its refusals kept and its missing fields
    // filled with their defaults.
    write_text(dir_ / "invitations.json", R"({"codex":{"suppressed":true},"claude":{"refusals":2}})");
    EXPECT_EQ(answer_of(t_.call("preferences", "invitations_on", R"({"tool":"codex"})")), "null");
    EXPECT_EQ(read_text(dir_ / "invitations.json"),
              "{\n  \"claude\": {\n    \"suppressed\": false,\n    \"shown\": 0,\n    \"refusals\": 2,\n"
              "    \"last_shown\": null\n  }\n}");
    EXPECT_TRUE(agent_told_nothing());

    // With a plain file where the state folder was, the path to invitations.json can't be
    // followed, and the command must report that as an io error and not answer "null".
    fs::remove_all(t_.root() / "state");
    write_text(t_.root() / "state", "a file where the folder belongs");
    EXPECT_EQ(answer_of(t_.call("preferences", "invitations_on", R"({"tool":"codex"})")).rfind("error: io: ", 0), 0u);
}

// Both messages begin with the same failed write. What makes the first an undo failure is "putting
// things back also failed", so rewording that phrase where the error is made would break the
// recognition.
TEST(UndoFailure, OnlyTheUndoPhraseCounts) {
    EXPECT_TRUE(cn::describe_undo_failure(
        sc::CoreError::other("writing ~/.codex/config.toml failed; putting things back also failed: disk full")));
    EXPECT_FALSE(cn::describe_undo_failure(sc::CoreError::other("writing ~/.codex/config.toml failed")));
}

}  // namespace
}  // namespace tarnwick::ui::commands
