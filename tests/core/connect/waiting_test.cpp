// Carrying out the changes that wait for their app to close.

#include "core/connect/waiting.hpp"

#include <gtest/gtest.h>

#include "core/connect/app_change.hpp"
#include "core/connect/connect_lock.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/untick.hpp"
#include "core/log/capture.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/process_helper.hpp"
#include "tests/support/flock_holder.hpp"
#include "tests/support/journal_tool.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::connect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using log::Level;
using state::Pending;
using strell_test_support::JournalTool;

ServingModel named(std::string name, bool policy_route = false) {
    ServingModel m;
    m.name = std::move(name);
    m.is_policy_route = policy_route;
    return m;
}

// Plain models at a fixed local address. The tests use an empty ServingNow{} for the opposite
// case, where nothing serves.
ServingNow serving_of(std::vector<std::string> names) {
    ServingNow now{{}, "http://127.0.0.1:8100"};
    for (std::string& n : names) now.models.push_back(named(std::move(n)));
    return now;
}

// Without an operation id the change stands alone. With one, several changes can share it, which
// is how the tests build an operation made of more than one change.
Pending stored_change(std::string id, std::string tool, state::PendingChange change,
                std::optional<std::string> operation = std::nullopt, std::optional<std::string> part = std::nullopt) {
    Pending p;
    p.id = std::move(id);
    p.tool = std::move(tool);
    p.change = std::move(change);
    p.since = 100;
    p.part = std::move(part);
    // The operation is marked as a connect from the command line even when the change is a
    // disconnect or an update; the tests look only at its id.
    if (operation) p.operation = state::Operation{*operation, state::OperationAction::Connect, state::OperationFrom::Cli};
    return p;
}

state::PendingConnect connect_to(std::optional<std::string> model) { return state::PendingConnect{std::move(model)}; }

// Stores a list of changes in a temporary state folder, runs a walk over it and compares what the
// walk returned, what is still stored and what the tool was asked to apply. JournalTool stands in
// for the opencode integration: it notes the requests and can be told to refuse them or to look
// open. No other integration is registered, so changes of other apps have nobody to carry them
// out.
class WaitingChanges : public ::testing::Test {
protected:
    // Empties the change records before and after each test, so that the records a test counts
    // come from its own walks.
    void SetUp() override { (void)take_app_changes(dir_); }
    void TearDown() override { (void)take_app_changes(dir_); }

    // Replaces the whole stored list instead of adding to it; tests that loop over cases rely on
    // that.
    void store(std::vector<Pending> list) { ASSERT_TRUE(save_pending_changes(dir_, list)); }
    // Reads the list back from disk, so it shows what a walk left behind, in stored order.
    std::vector<std::string> stored_ids() {
        std::vector<std::string> out;
        for (const Pending& p : load_pending_changes(dir_)) out.push_back(p.id);
        return out;
    }
    static std::vector<std::string> ids(const std::vector<Pending>& list) {
        std::vector<std::string> out;
        for (const Pending& p : list) out.push_back(p.id);
        return out;
    }
    // The ids returned by the walk are those of applied changes and of updates that are ready for
    // the caller. An error fails the test and gives an empty list, so a test that expects an error
    // calls apply_waiting_changes itself.
    std::vector<std::string> walk(const ServingNow& serving) {
        auto out = apply_waiting_changes(dir_, serving);
        EXPECT_TRUE(out) << out.error().to_string();
        return out ? ids(*out) : std::vector<std::string>{};
    }

    strell_test_support::TempDir tmp_{"waiting"};
    // Built from tmp_, and the integration below is registered with a pointer to tool_, so the
    // order of these members must stay: the registration has to end before the tool is destroyed.
    fs::path dir_ = paths::connect_state_dir(tmp_.path());
    JournalTool tool_{kOpenCodeInfo, tmp_ / "home" / "tool.json"};
    ScopedIntegrations registered_{{&tool_}};
    log::Capture logs_{"strell_core::connect"};
};

TEST_F(WaitingChanges, AConnectToAModelWaitsUntilThatModelServes) {
    store({stored_change("c", "opencode", connect_to("m"))});
    EXPECT_TRUE(walk(serving_of({"n"})).empty());
    EXPECT_EQ(stored_ids(), std::vector<std::string>{"c"});
    EXPECT_TRUE(tool_.applied.empty());

    // The wanted model may stand anywhere in the serving list; here it comes second.
    EXPECT_EQ(walk(serving_of({"n", "m"})), std::vector<std::string>{"c"});
    // It was the last stored change, and an empty list is kept as no file at all.
    EXPECT_FALSE(fs::exists(dir_ / kPendingFile));
    ASSERT_EQ(tool_.applied.size(), 1u);
    EXPECT_TRUE(logs_.contains(Level::Info, "applied once its app closed", {{"tool", "opencode"}})) << logs_.text();
}

TEST_F(WaitingChanges, OnlyADisconnectGoesAheadWithoutServingModels) {
    // The disconnect is stored last on purpose: the walk must pass over the two changes that can't
    // go ahead yet and still reach it.
    store({stored_change("connect", "opencode", connect_to(std::nullopt)), stored_change("update", "opencode", state::PendingUpdate{}),
           stored_change("disconnect", "opencode", state::PendingDisconnect{})});
    EXPECT_EQ(walk(ServingNow{}), std::vector<std::string>{"disconnect"});
    EXPECT_EQ(stored_ids(), (std::vector<std::string>{"connect", "update"}));
}

TEST_F(WaitingChanges, ANamedConnectMetWithOnlyThePolicyRouteGoesToTheRoute) {
    const ServingModel route = named("route", true);
    store({stored_change("c", "opencode", connect_to("m"))});
    // A refused change stays stored, so the test can compare the change the tool received with the
    // one on disk.
    tool_.fail_apply = true;
    // A refusal by the tool is no error of the walk: it is logged, the change isn't returned, and
    // the walk itself succeeds.
    EXPECT_TRUE(walk(ServingNow{{route}, "http://127.0.0.1:8100"}).empty());
    ASSERT_EQ(tool_.applied.size(), 1u);
    // The name is swapped in the copy given to the tool. Were "route" stored instead of "m", the
    // retry below could no longer find the model that was asked for.
    EXPECT_EQ(std::get<state::PendingConnect>(tool_.applied[0].change).model, "route");
    EXPECT_EQ(std::get<state::PendingConnect>(load_pending_changes(dir_)[0].change).model, "m")
        << "the stored change is left as it was";
    EXPECT_TRUE(logs_.contains(Level::Warn, "waiting change not applied", {{"tool", "opencode"}, {"error", "apply refused"}}))
        << logs_.text();

    tool_.fail_apply = false;
    // Refused attempts are noted too, so the old one is cleared to make index 0 the new attempt.
    tool_.applied.clear();
    // Now both serve, and the named model wins although the route is listed first.
    EXPECT_EQ(walk(ServingNow{{route, named("m")}, ""}), std::vector<std::string>{"c"});
    EXPECT_EQ(std::get<state::PendingConnect>(tool_.applied[0].change).model, "m");
}

TEST_F(WaitingChanges, AReadyUpdateComesBackAndStaysForTheCaller) {
    store({stored_change("u", "opencode", state::PendingUpdate{})});
    // Being returned doesn't mean being done: for an update the walk only says that it may go
    // ahead. It neither calls the tool nor removes the change, which is left to the caller.
    EXPECT_EQ(walk(serving_of({"qwen"})), std::vector<std::string>{"u"});
    EXPECT_EQ(stored_ids(), std::vector<std::string>{"u"});
    EXPECT_TRUE(tool_.applied.empty());
    // The form for one tool answers yes or no: true for opencode, whose update is ready, and false
    // for codex, which has nothing stored.
    EXPECT_TRUE(*apply_waiting_changes_of_tool(dir_, serving_of({"qwen"}), "opencode"));
    EXPECT_FALSE(*apply_waiting_changes_of_tool(dir_, serving_of({"qwen"}), "codex"));
}

TEST_F(WaitingChanges, ChangesOfAppsWithoutAnIntegrationAreDropped) {
    // Operation a covers openwhispr and opencode, operation b only codex:chatgpt. Dropping w
    // leaves a with its update u, so a is still open; dropping x leaves b with nothing, so b is
    // reported as cancelled.
    store({stored_change("w", "openwhispr", connect_to(std::nullopt), "a"), stored_change("u", "opencode", state::PendingUpdate{}, "a"),
           stored_change("x", "codex:chatgpt", state::PendingDisconnect{}, "b")});
    // The one app with an integration looks open, so its update must be kept, not dropped with the
    // rest.
    tool_.part_closed = false;
    EXPECT_TRUE(walk(ServingNow{}).empty());
    EXPECT_EQ(stored_ids(), std::vector<std::string>{"u"});
    const std::vector<AppChange> records = take_app_changes(dir_);
    ASSERT_EQ(records.size(), 1u) << "only the operation with no change left";
    EXPECT_EQ(records[0].change_id, "b");
    EXPECT_EQ(records[0].step, (AppChangeStep{StepResolved{ChangeOutcome::Cancelled, std::nullopt}}));
    EXPECT_TRUE(logs_.events().empty()) << logs_.text();
}

TEST_F(WaitingChanges, AnOperationIsAppliedWithItsLastChange) {
    // Two changes share the operation "op". The disconnect can go at once, the connect has to wait
    // for m, so the operation is finished over two walks.
    store({stored_change("first", "opencode", state::PendingDisconnect{}, "op"), stored_change("second", "opencode", connect_to("m"), "op")});
    EXPECT_EQ(walk(ServingNow{}), std::vector<std::string>{"first"});
    // One change of the operation is still stored, so there is no outcome to report yet.
    EXPECT_TRUE(take_app_changes(dir_).empty());
    EXPECT_EQ(walk(serving_of({"m"})), std::vector<std::string>{"second"});
    const std::vector<AppChange> records = take_app_changes(dir_);
    ASSERT_EQ(records.size(), 1u);
    // The record carries the operation's id, not that of the change that completed it.
    EXPECT_EQ(records[0].change_id, "op");
    EXPECT_EQ(records[0].app, "opencode");
    EXPECT_EQ(records[0].step, (AppChangeStep{StepResolved{ChangeOutcome::Applied, std::nullopt}}));
}

TEST_F(WaitingChanges, AnOpenAppKeepsItsChangeWaiting) {
    Pending with_folder = stored_change("d", "opencode", state::PendingDisconnect{}, std::nullopt, "code");
    // A change with its own folder is also checked against the settings file in that folder; p has
    // no folder, so a single path is expected below.
    with_folder.dir = (tmp_ / "cfg").string();
    store({stored_change("p", "opencode", state::PendingDisconnect{}, std::nullopt, "desktop"), with_folder});
    tool_.part_closed = false;
    EXPECT_TRUE(walk(ServingNow{}).empty());
    EXPECT_EQ(tool_.idle_files, std::vector{tmp_ / "cfg" / "settings.json"});
    tool_.part_closed = true;
    // The same list goes through once the app is closed, in stored order.
    EXPECT_EQ(walk(ServingNow{}), (std::vector<std::string>{"p", "d"}));
}

TEST_F(WaitingChanges, AfterTheShutdownUntickAWalkStopsAtTheFirstChangeToCarryOut) {
    store({stored_change("u1", "opencode", state::PendingUpdate{}), stored_change("d", "opencode", state::PendingDisconnect{}),
           stored_change("u2", "opencode", state::PendingUpdate{})});
    // From here on a walk may still report ready updates but must carry nothing out. It returns
    // u1, stops at the disconnect d and never gets to u2, so all three changes remain stored.
    ASSERT_TRUE(untick_for_shutdown(dir_));
    EXPECT_EQ(walk(serving_of({"qwen"})), std::vector<std::string>{"u1"});
    EXPECT_TRUE(tool_.applied.empty());
    EXPECT_EQ(stored_ids().size(), 3u);
}

TEST_F(WaitingChanges, ARecordsLockHeldPastTheDeadlineEndsTheWalkWithEarlierChangesDone) {
    store({stored_change("a", "opencode", state::PendingDisconnect{}), stored_change("b", "opencode", state::PendingDisconnect{}, std::nullopt, "p")});
    // Declared outside the callback so that the lock is still held after the callback returns,
    // until the walk has given up.
    std::optional<strell_test_support::FlockHolder> holder;
    // Called when the tool is asked about a part. Only b has one, so the lock is taken after a is
    // done and before b is carried out.
    tool_.on_part_idle = [&](std::string_view) { holder.emplace(dir_ / kConnectLockFile, tmp_ / "held"); };
    // Limits blocking waits to 200 ms from now, so the wait for the lock ends with the time limit
    // error.
    platform::BlockingDeadlineScope deadline(std::chrono::steady_clock::now() + 200ms);
    auto out = apply_waiting_changes(dir_, ServingNow{});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), kConnectLockTimeLimit);
    // The stored list is updated change by change: a is gone from it although the walk as a whole
    // returned an error. Saving only at the end would have a applied again next time.
    EXPECT_EQ(stored_ids(), std::vector<std::string>{"b"});
    EXPECT_EQ(ids(tool_.applied), std::vector<std::string>{"a"});
}

TEST_F(WaitingChanges, APacedWalkAsksAboutEachChangeOncePerInterval) {
    store({stored_change("u", "opencode", state::PendingUpdate{}), stored_change("s", "opencode", state::PendingUpdate{}, std::nullopt, "slow")});
    const ServingNow serving = serving_of({"qwen"});
    NextChecks schedule;
    // Time is passed in, so the test sleeps nowhere and can hit the limits to the millisecond.
    const auto t = std::chrono::steady_clock::time_point{} + 1000s;
    struct Case {
        std::chrono::milliseconds after;
        std::vector<std::string> checked;
    };
    // 5 s between checks (15 s for the slow part), with a second of slack.
    const std::vector<Case> cases = {
        {0ms, {"u", "s"}}, {3999ms, {}}, {4000ms, {"u"}}, {13999ms, {"u"}}, {14000ms, {"s"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after.count());
        auto out = apply_waiting_changes_paced(dir_, serving, schedule, t + c.after);
        ASSERT_TRUE(out);
        EXPECT_EQ(ids(*out), c.checked);
    }
    // The next check counts from the moment of the last one, not from when it was planned: 13999 +
    // 5000 gives 18999. The key is tool, part and folder joined by slashes, with missing pieces
    // left empty.
    EXPECT_EQ(schedule.at("opencode//"), t + 13999ms + 5s);
    EXPECT_EQ(schedule.at("opencode/slow/"), t + 14000ms + 15s);

    Pending keyed = stored_change("k", "claude", state::PendingDisconnect{}, std::nullopt, "code");
    keyed.dir = "/h/.claude";
    // The double slash is the separator followed by the folder's own leading slash.
    EXPECT_EQ(waiting_change_key(keyed), "claude/code//h/.claude");
    EXPECT_EQ(waiting_change_key(stored_change("n", "codex", state::PendingUpdate{})), "codex//");
}

TEST(WaitingChangeDue, AChangeIsDueOneSecondBeforeItsNextCheck) {
    using namespace std::chrono_literals;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    NextChecks checks;
    EXPECT_TRUE(waiting_change_due(checks, "codex//", t0)) << "nothing noted yet";
    checks["claude//"] = t0 + 10s;
    EXPECT_TRUE(waiting_change_due(checks, "codex//", t0)) << "another change's check";
    // The limit itself is still due: exactly 1 s ahead counts, one nanosecond more doesn't. A
    // check whose time has passed is due as well.
    const std::pair<std::chrono::nanoseconds, bool> cases[] = {
        {-5s, true}, {0s, true}, {500ms, true}, {1s, true}, {1s + 1ns, false}, {10s, false},
    };
    for (const auto& [ahead, due] : cases) {
        checks["codex//"] = t0 + ahead;
        EXPECT_EQ(waiting_change_due(checks, "codex//", t0), due) << ahead.count();
    }
}

TEST_F(WaitingChanges, ARoundOfFinishingDisconnectsWaitsForTheShortestInterval) {
    struct Case {
        const char* name;
        std::vector<Pending> stored;
        // How long the caller should wait before the next round; nullopt when no disconnect is
        // left to wait for.
        std::optional<std::chrono::seconds> wait;
    };
    // With 5 s and 15 s side by side the shorter wins, although the slow part is stored first.
    // Connects don't count, since this round finishes disconnects alone.
    const std::vector<Case> cases = {
        {"a disconnect of a part", {stored_change("d", "opencode", state::PendingDisconnect{}, std::nullopt, "p")}, 5s},
        {"a slow part and another", {stored_change("s", "opencode", state::PendingDisconnect{}, std::nullopt, "slow"),
                                     stored_change("d", "opencode", state::PendingDisconnect{}, std::nullopt, "p")}, 5s},
        {"only the slow part", {stored_change("s", "opencode", state::PendingDisconnect{}, std::nullopt, "slow")}, 15s},
        {"only connects", {stored_change("c", "opencode", connect_to(std::nullopt), std::nullopt, "p")}, std::nullopt},
    };
    tool_.part_closed = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store(c.stored);
        // Takes the root directory, not dir_, which is the connect folder derived from it.
        auto wait = finish_disconnects_round(tmp_.path());
        ASSERT_TRUE(wait);
        EXPECT_EQ(*wait, c.wait);
    }
    tool_.part_closed = true;
    store({stored_change("d", "opencode", state::PendingDisconnect{}, std::nullopt, "p")});
    // With the part closed the disconnect is carried out in this very round, so there is nothing
    // left to wait for and the file goes.
    EXPECT_EQ(*finish_disconnects_round(tmp_.path()), std::nullopt);
    EXPECT_FALSE(fs::exists(dir_ / kPendingFile));
}

}  // namespace
}  // namespace strell_core::connect
