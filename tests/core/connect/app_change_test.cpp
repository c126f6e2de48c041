/*
 * Checks the records that follow a change to an app from its request to its outcome: their JSON
 * form, the queue that holds them by state folder until they are taken, and their making from an
 * operation and a clock. The later tests cover changes left waiting in a folder's pending list,
 * where an operation is reported as cancelled once no entry carries it any more. Taking records
 * empties the folder's queue, so a check sees only what was added since the last take.
 */
#include "core/connect/app_change.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/connect/pending.hpp"
#include "tests/support/scoped_env.hpp"

#include <string>
#include <vector>

namespace strell_core::connect {
namespace {

AppChange requested(std::string id = "c-1") {
    return AppChange{std::move(id), "claude", StepRequested{}, 1760000000, ChangeOrigin::Cli, ChangeAction::Connect};
}

AppChange resolved(ChangeOutcome outcome, std::optional<std::string> category) {
    return AppChange{"c-1", "codex", StepResolved{outcome, std::move(category)}, 1760000005, ChangeOrigin::Desktop,
                     ChangeAction::ChangeModel};
}

// Gives the full error text with its place, or "(read)" when the text was accepted, so a case that
// should fail can't pass unnoticed.
std::string error_of(std::string_view text) {
    auto r = json::read_text<AppChange>(text);
    return r ? std::string("(read)") : r.error().text();
}

TEST(AppChangeJson, StepTagAndFieldsStandInTheRecordsObject) {
    EXPECT_EQ(json::write_compact(requested()),
              R"({"at":1760000000,"change_id":"c-1","app":"claude","action":"connect","initiated_from":"cli",)"
              R"("step":"requested"})");
    EXPECT_EQ(json::write_compact(resolved(ChangeOutcome::Applied, std::nullopt)),
              R"({"at":1760000005,"change_id":"c-1","app":"codex","action":"change_model","initiated_from":"desktop",)"
              R"("step":"resolved","outcome":"applied","error_category":null})");

    for (const AppChange& c : {requested(), resolved(ChangeOutcome::Failed, "config_write_failed"),
                               resolved(ChangeOutcome::Cancelled, std::nullopt)}) {
        auto back = json::read_text<AppChange>(json::write_compact(c));
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, c);
    }
}

TEST(AppChangeJson, ReadsMembersInAnyOrder) {
    // The step is given by its index, 1 for resolved, and the category stands apart from it near
    // the end; the unknown member is skipped with its array.
    auto r = json::read_text<AppChange>(
        R"({"step":1,"outcome":"failed","extra":[1],"initiated_from":"desktop","action":"change_model",)"
        R"("app":"codex","change_id":"c-1","error_category":"timed_out","at":1760000005})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, resolved(ChangeOutcome::Failed, "timed_out"));

    // A category left out reads the same as null.
    auto no_category = json::read_text<AppChange>(
        R"({"at":1760000005,"change_id":"c-1","app":"codex","action":"change_model","initiated_from":"desktop",)"
        R"("step":"resolved","outcome":"applied"})");
    ASSERT_TRUE(no_category) << no_category.error().text();
    EXPECT_EQ(*no_category, resolved(ChangeOutcome::Applied, std::nullopt));

    // Index 0 is requested, which has no outcome, so the stray one is ignored even though its
    // value names no variant.
    auto requested_with_outcome = json::read_text<AppChange>(
        R"({"at":1760000000,"change_id":"c-1","app":"claude","action":"connect","initiated_from":"cli",)"
        R"("step":0,"outcome":"whatever"})");
    ASSERT_TRUE(requested_with_outcome) << requested_with_outcome.error().text();
    EXPECT_EQ(*requested_with_outcome, requested());
}

TEST(AppChangeJson, Refusals) {
    // Members without the outer braces, so that a case can add its own step before closing the
    // object.
    const std::string base = R"("at":1,"change_id":"c","app":"claude","action":"connect","initiated_from":"cli")";
    struct Case {
        std::string text;
        std::string error;
    };
    // Errors about the step or its outcome carry no place here, while those about the record's
    // other members do: the repeated "at" ends at column 12, and the missing one is reported at
    // the closing brace, column 93.
    const std::vector<Case> cases = {
        {"{" + base + "}", "missing field `step`"},
        {"{" + base + R"(,"step":"resolved"})", "missing field `outcome`"},
        {"{" + base + R"(,"step":"done"})", "unknown variant `done`, expected `requested` or `resolved`"},
        {"{" + base + R"(,"step":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {"{" + base + R"(,"step":"requested","step":"requested"})", "duplicate field `step`"},
        {"{" + base + R"(,"step":"resolved","outcome":"lost"})",
         "unknown variant `lost`, expected one of `applied`, `failed`, `cancelled`"},
        {R"({"change_id":"c","app":"claude","action":"connect","initiated_from":"cli","step":"requested"})",
         "missing field `at` at line 1 column 93"},
        {R"({"at":1,"change_id":"c","app":"claude","action":"pause","initiated_from":"cli","step":"requested"})",
         "unknown variant `pause`, expected one of `connect`, `disconnect`, `change_model` at line 1 column 55"},
        {R"({"at":1,"at":2})", "duplicate field `at` at line 1 column 12"},
        {R"([1,"c","claude","connect","cli","requested"])", "invalid type: sequence, expected struct AppChange at line 1 column 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(AppChangeJson, AFailingRecordFailsTheWholeList) {
    // The first record is whole and the second lacks its step; the list fails instead of giving
    // back the one that could be read.
    auto list = json::read_text<std::vector<AppChange>>(
        "[" + json::write_compact(requested()) +
        R"(,{"at":1,"change_id":"c","app":"claude","action":"connect","initiated_from":"cli"}])");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message, "missing field `step`");
    EXPECT_TRUE(list.error().place);  // placed where the record ends
}

TEST(AppChangeQueue, KeepsAThousandPerFolderAndTakesInOrder) {
    AppChangeQueue queue;
    // A's records interleaved with B's: A's oldest goes, B's all stay.
    for (int i = 1; i <= 1001; ++i) {
        // 1001 records go in for this folder, one more than it keeps, so record 1 is dropped and 2
        // to 1001 stay.
        queue.add("/state/a", requested(std::to_string(i)));
        // Added at 100, 200 and so on to 1000, which makes ten records. If the limit counted both
        // folders together, /state/a would be left with fewer than 1000.
        if (i % 100 == 0) queue.add("/state/b", requested("b" + std::to_string(i)));
    }
    EXPECT_TRUE(queue.take("/state/c").empty());
    EXPECT_TRUE(queue.take("/state/A").empty());  // letter case counts
    // Queued while /state/a still has its records, to show below that taking one folder's records
    // doesn't reach the other's.
    queue.add("/state/A", requested("upper"));

    const auto a = queue.take("/state//a");  // compared by components
    ASSERT_EQ(a.size(), 1000u);
    // Position 0 holds "2", since "1" was dropped, and position 999 holds "1001".
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i].change_id, std::to_string(i + 2));
    EXPECT_TRUE(queue.take("/state/a").empty());

    const auto b = queue.take("/state/b");
    ASSERT_EQ(b.size(), 10u);
    EXPECT_EQ(b.front().change_id, "b100");
    EXPECT_EQ(b.back().change_id, "b1000");
    ASSERT_EQ(queue.take("/state/A").size(), 1u);
}

TEST(AppChangeRecords, AreStampedWithWholeSecondsAndNeverBefore1970) {
    const state::Operation op{"op", ChangeAction::Disconnect, ChangeOrigin::Cli};
    // 900 ms past the second: the fraction is dropped, not rounded up, leaving 1'700'000'000.
    runtime::ManualClock now(runtime::Clock::SystemTime(std::chrono::milliseconds(1'700'000'000'900)));
    EXPECT_EQ(new_app_change(op, "codex", StepRequested{}, now),
              (AppChange{"op", "codex", StepRequested{}, 1'700'000'000, ChangeOrigin::Cli, ChangeAction::Disconnect}));
    // An hour before 1970 is -3600 seconds, and the record holds 0 instead.
    runtime::ManualClock early(runtime::Clock::SystemTime(-std::chrono::hours(1)));
    EXPECT_EQ(new_app_change(op, "codex", StepRequested{}, early).at, 0u);
}

// Builds a waiting entry; with no op_id it belongs to no operation. The operation is a desktop
// connect whatever the change is, so a test can tell it from the command-line disconnect put in
// its place.
state::Pending waiting(std::string id, std::string tool, std::optional<std::string> op_id,
                       state::PendingChange change = state::PendingDisconnect{}) {
    state::Pending p;
    p.id = std::move(id);
    p.tool = std::move(tool);
    p.change = std::move(change);
    if (op_id) p.operation = state::Operation{*op_id, ChangeAction::Connect, ChangeOrigin::Desktop};
    return p;
}

class WaitingChangeRecords : public ::testing::Test {
protected:
    // The queue outlives a test, so the folder's records are taken before and after it and thrown
    // away.
    void SetUp() override { (void)take_app_changes(dir_); }
    void TearDown() override { (void)take_app_changes(dir_); }

    // Takes the queued records, checks that each is a cancellation without a category, and gives
    // them as id@app in queue order. A second call sees only records queued since.
    std::vector<std::string> cancelled_ids() {
        std::vector<std::string> ids;
        for (const AppChange& c : take_app_changes(dir_)) {
            EXPECT_EQ(c.step, (AppChangeStep{StepResolved{ChangeOutcome::Cancelled, std::nullopt}}));
            ids.push_back(c.change_id + "@" + c.app);
        }
        return ids;
    }

    strell_test_support::TempDir tmp_{"app-change"};
    std::filesystem::path dir_ = tmp_ / "connect";
};

TEST_F(WaitingChangeRecords, AnOperationIsCancelledWhenItsLastWaitingChangeGoes) {
    struct Case {
        const char* name;
        std::vector<state::Pending> before, after;
        std::vector<std::string> reported;
    };
    const auto code = waiting("1", "claude", "x");
    const auto desktop = waiting("2", "claude", "x");
    // An operation counts as gone only when no entry after carries it, whichever tool or id that
    // entry has. It is reported once, under the tool of its first entry before: y, x, y gives
    // y@codex, then x@claude.
    const std::vector<Case> cases = {
        {"one of two left", {code, desktop}, {desktop}, {}},
        {"the second gone too", {desktop}, {}, {"x@claude"}},
        {"one operation under two tools", {waiting("1", "codex", "x"), waiting("2", "claude", "x")}, {}, {"x@codex"}},
        {"moved to another tool's change", {code}, {waiting("9", "codex", "x")}, {}},
        {"entries without operation", {waiting("1", "codex", std::nullopt)}, {}, {}},
        {"two operations gone", {waiting("1", "codex", "y"), code, waiting("3", "codex", "y")}, {}, {"y@codex", "x@claude"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        queue_cancelled_changes(dir_, c.before, c.after);
        EXPECT_EQ(cancelled_ids(), c.reported);
    }
}

TEST_F(WaitingChangeRecords, NewConnectsAndDisconnectsOfTheToolAreMarked) {
    const state::Operation op{"new-op", ChangeAction::Disconnect, ChangeOrigin::Cli};
    const std::vector<std::string> before_ids = {"old"};

    // A change that only removed entries: nothing to mark, nothing written.
    ASSERT_TRUE(save_pending_changes(dir_, std::vector{waiting("old", "codex", "x")}));
    const auto path = dir_ / "pending.json";
    const std::string text = strell_test_support::read_text(path);
    auto none = tag_new_waiting_changes(dir_, "codex", before_ids, op);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(strell_test_support::read_text(path), text);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "pending.lock"));

    // New entries of the tool but updates get the operation, replacing an
    // earlier one, which is reported once it has no entry left.
    ASSERT_TRUE(save_pending_changes(
        dir_, std::vector{waiting("old", "codex", "x"), waiting("n1", "codex", "earlier"),
                          waiting("n2", "codex", std::nullopt, state::PendingUpdate{}),
                          waiting("n3", "claude", std::nullopt), waiting("n4", "codex", std::nullopt, state::PendingConnect{})}));
    auto marked = tag_new_waiting_changes(dir_, "codex", before_ids, op);
    ASSERT_TRUE(marked);
    EXPECT_TRUE(*marked);
    const auto list = load_pending_changes(dir_);
    ASSERT_EQ(list.size(), 5u);
    // "old" keeps its operation, as its id is in before_ids; n1 gets op instead of "earlier"; n2
    // is an update and n3 another tool's, so both stay unmarked; n4 had none and gets op.
    EXPECT_EQ(list[0].operation->id, "x");
    EXPECT_EQ(list[1].operation, op);
    EXPECT_FALSE(list[2].operation);
    EXPECT_FALSE(list[3].operation);
    EXPECT_EQ(list[4].operation, op);
    // n1 was the last entry of "earlier"; "x" still has its entry and isn't reported.
    EXPECT_EQ(cancelled_ids(), std::vector<std::string>{"earlier@codex"});

    // Inside a run the runner reports instead.
    ASSERT_TRUE(save_pending_changes(dir_, std::vector{waiting("n5", "codex", "earlier2")}));
    // The flag is shared by the whole process: while it is set, marking n5 queues no cancellation
    // for earlier2. It is cleared right after, so that it doesn't reach into later checks.
    set_app_change_running(true);
    ASSERT_TRUE(tag_new_waiting_changes(dir_, "codex", before_ids, op));
    set_app_change_running(false);
    EXPECT_TRUE(cancelled_ids().empty());

    // pending.lock that can't be had (a folder in its place) fails the marking.
    std::filesystem::remove(dir_ / "pending.lock");
    std::filesystem::create_directories(dir_ / "pending.lock" / "x");
    ASSERT_TRUE(save_pending_changes(dir_, std::vector{waiting("n6", "codex", std::nullopt)}));
    auto failed = tag_new_waiting_changes(dir_, "codex", before_ids, op);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), CoreErrorKind::Io);
    EXPECT_FALSE(load_pending_changes(dir_)[0].operation);
}

}  // namespace
}  // namespace strell_core::connect
