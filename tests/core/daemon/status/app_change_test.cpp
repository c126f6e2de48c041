/*
 * Checks the JSON form of an app change and the queue that holds such changes for each folder. Two
 * builders make a requested and a resolved record, which are written, compared with exact text and
 * read back. Other cases fix what the reader tolerates and the precise wording of its errors. The
 * queue test shows that taking a folder's changes empties it, and that a full folder loses its
 * oldest change without touching the others.
 */
#include "core/daemon/status/app_change.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace strell_core::daemon::status {
namespace {

AppChange requested(std::string id = "c-1") {
    return AppChange{std::move(id), "claude", StepRequested{}, 1760000000, InitiatedFrom::Cli, AppAction::Connect};
}

// App, time, origin and action all differ from those in requested(), so a member read into a fixed
// value would show up.
AppChange resolved(ChangeOutcome outcome, std::optional<std::string> category) {
    return AppChange{"c-1", "codex", StepResolved{outcome, std::move(category)}, 1760000005, InitiatedFrom::Desktop,
                     AppAction::ChangeModel};
}

// A text that is accepted gives "(read)", so a missing refusal appears as a plain mismatch in the
// case table.
std::string error_of(std::string_view text) {
    auto r = json::read_text<AppChange>(text);
    return r ? std::string("(read)") : r.error().text();
}

TEST(AppChangeJson, StepTagAndFieldsStandInTheRecordsObject) {
    // The step's own members follow its tag in the same object rather than in a nested one. A
    // resolved step without a category still writes it, as null.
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
    // The step may be given by index, where 1 is resolved, and the unknown member "extra" is
    // skipped. The category comes after unrelated members, so the step's parts must be gathered
    // over the whole object.
    auto r = json::read_text<AppChange>(
        R"({"step":1,"outcome":"failed","extra":[1],"initiated_from":"desktop","action":"change_model",)"
        R"("app":"codex","change_id":"c-1","error_category":"timed_out","at":1760000005})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, resolved(ChangeOutcome::Failed, "timed_out"));

    // A category left out reads the same as the null that the writer puts there.
    auto no_category = json::read_text<AppChange>(
        R"({"at":1760000005,"change_id":"c-1","app":"codex","action":"change_model","initiated_from":"desktop",)"
        R"("step":"resolved","outcome":"applied"})");
    ASSERT_TRUE(no_category) << no_category.error().text();
    EXPECT_EQ(*no_category, resolved(ChangeOutcome::Applied, std::nullopt));

    // Index 0 is requested. That step has no outcome, so even a value that is no known outcome is
    // ignored.
    auto requested_with_outcome = json::read_text<AppChange>(
        R"({"at":1760000000,"change_id":"c-1","app":"claude","action":"connect","initiated_from":"cli",)"
        R"("step":0,"outcome":"whatever"})");
    ASSERT_TRUE(requested_with_outcome) << requested_with_outcome.error().text();
    EXPECT_EQ(*requested_with_outcome, requested());
}

TEST(AppChangeJson, Refusals) {
    // The braces are left off so each case can add its own step members.
    const std::string base = R"("at":1,"change_id":"c","app":"claude","action":"connect","initiated_from":"cli")";
    struct Case {
        std::string text;
        std::string error;
    };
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
    // Errors about the step and its outcome carry no position, while those about the plain members
    // do. For the repeated "at", column 12 is the end of the second key; for the missing one,
    // column 93 is the closing brace.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(AppChangeJson, AFailingRecordFailsTheWholeList) {
    auto list = json::read_text<std::vector<AppChange>>(
        "[" + json::write_compact(requested()) +
        R"(,{"at":1,"change_id":"c","app":"claude","action":"connect","initiated_from":"cli"}])");
    // One bad record loses the good one before it too, since no partial list is returned.
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message, "missing field `step`");
    EXPECT_TRUE(list.error().place);  // placed where the record ends
}

TEST(AppChangeQueue, KeepsAThousandPerFolderAndTakesInOrder) {
    AppChangeQueue queue;
    queue.add("/a", requested("other-folder"));
    // One more than the limit: adding "1001" pushes out "1", so "2" becomes the oldest kept.
    for (int i = 1; i <= 1001; ++i) queue.add("/b", requested(std::to_string(i)));
    queue.add("/a", requested("other-folder-2"));

    const auto b = queue.take("/b");
    ASSERT_EQ(b.size(), 1000u);
    EXPECT_EQ(b.front().change_id, "2");
    EXPECT_EQ(b.back().change_id, "1001");
    // Taking hands the changes over, so a second take finds nothing.
    EXPECT_TRUE(queue.take("/b").empty());

    // The first entry here is older than everything in /b and still survives, which shows that the
    // limit counts each folder alone.
    const auto a = queue.take("/a");
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].change_id, "other-folder");
    EXPECT_EQ(a[1].change_id, "other-folder-2");
}

}  // namespace
}  // namespace strell_core::daemon::status
