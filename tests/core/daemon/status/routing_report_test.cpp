/*
 * Exercises missing_backups, which lists the local backup pipelines that do not serve, and the
 * JSON form of the routing status report and its nested records. The JSON tests separate three
 * kinds of member: required ones, optional ones written as null, and lists left out when empty.
 * Error messages are compared as text, so a change of wording in the reader shows up here.
 */
#include "core/daemon/status/routing_report.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace strell_core::daemon::status {
namespace {

TEST(MissingBackups, NamedLocalPipelinesThatDoNotServeEachOnce) {
    const std::set<std::string> serving = {"served"};
    // A pipeline counts as serving exactly when its id is in this set; the lambda refers to the
    // set, which has to outlive it.
    auto serves = [&](std::string_view id) { return serving.contains(std::string(id)); };
    const std::vector<state::BackupDestination> backups = {
        state::BackupDevice{"gone", "m1", std::nullopt},
        state::BackupKey{"k", "openai", "gpt", std::nullopt},
        state::BackupDevice{"served", "m2", std::nullopt},
        state::BackupDevice{"gone", "m1", std::nullopt},
        state::BackupDevice{"stopped", "m3", std::nullopt},
        state::BackupDevice{"sixth", "m4", std::nullopt},  // beyond the fifth: never looked at
    };
    // Of the first five entries, the key backup and "served" are passed over and the second "gone"
    // is a repeat, which leaves "gone" and "stopped" in order of first appearance. "sixth" does
    // not serve either, so it would be listed if the search went past five.
    EXPECT_EQ(missing_backups(backups, serves), (std::vector<std::string>{"gone", "stopped"}));

    // The first has no pipeline id to report. The second has an id that does not serve but an
    // empty model, and so does not count as a backup.
    const std::vector<state::BackupDestination> unnamed = {state::BackupDevice{std::nullopt, "m", std::nullopt},
                                                           state::BackupDevice{"empty-model", "", std::nullopt}};
    EXPECT_TRUE(missing_backups(unnamed, serves).empty());
}

TEST(RoutingStatusReportJson, EmptyListsLeftOutAndNothingAsNull) {
    const RoutingStatusReport bare{"pol", "r1", false, std::nullopt, std::nullopt, std::nullopt, {}, {}};
    // Unset optionals are written as null, while the two empty lists have no member at all.
    // Reading the text back must give an equal record, so an absent list reads as an empty one.
    const std::string text = json::write_compact(bare);
    EXPECT_EQ(text,
              R"({"policy_id":"pol","revision":"r1","override_active":false,"active_rule_id":null,"tripping":null,)"
              R"("last_placement":null})");
    auto back = json::read_text<RoutingStatusReport>(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, bare);
}

TEST(RoutingStatusReportJson, Refusals) {
    auto error_of = [](std::string_view text) {
        auto r = json::read_text<RoutingStatusReport>(text);
        // A text that reads without error yields "(read)", so an unexpected success shows as a
        // plain mismatch and error() is not called on a good result.
        return r ? std::string("(read)") : r.error().message;
    };
    EXPECT_EQ(error_of(R"({"policy_id":"p","revision":"r"})"), "missing field `override_active`");
    // Several required members are missing here; the one reported is `policy_id`, not `revision`
    // or `override_active`.
    EXPECT_EQ(error_of(R"({"active_rule_id":null})"), "missing field `policy_id`");
    // An array is taken as the record's members in order, so its first element is read as `signal`
    // and an object there fails as a string. The rfind at position 0 is a starts-with check.
    EXPECT_EQ(error_of(R"({"policy_id":"p","revision":"r","override_active":false,)"
                       R"("tripping":[{"signal":"s","value":1}]})")
                  .rfind("invalid type: map, expected a string", 0),
              0u);
    EXPECT_EQ(error_of(R"({"policy_id":"p","revision":"r","override_active":false,"tripping":{"signal":"s"}})"),
              "missing field `value`");
    EXPECT_EQ(error_of(R"({"policy_id":"p","revision":"r","override_active":false,)"
                       R"("failing_destinations":[{"destination":{},"failure_class":"auth","since":-5}]})"),
              "invalid value: integer `-5`, expected u64");

    // `value` and `destination` accept any JSON. A null `value` counts as present, unlike the
    // missing one refused above, and a missing `since` reads as nullopt.
    auto any_value = json::read_text<RoutingStatusReport>(
        R"({"policy_id":"p","revision":"r","override_active":true,"tripping":{"signal":"device.power","value":null},)"
        R"("failing_destinations":[{"destination":[1,"x"],"failure_class":"outage"}]})");
    ASSERT_TRUE(any_value) << any_value.error().text();
    EXPECT_TRUE(any_value->tripping->value.is_null());
    EXPECT_EQ(any_value->failing_destinations[0].since, std::nullopt);
    EXPECT_EQ(json::to_text(any_value->failing_destinations[0].destination), R"([1,"x"])");
}

TEST(RoutingStatusReportJson, NonFiniteSignalValueIsWrittenAsNull) {
    // JSON has no number for infinity, so null is written to keep the text valid.
    const TrippingSignal t{"llm.tok_s", std::numeric_limits<double>::infinity()};
    EXPECT_EQ(json::write_compact(t), R"({"signal":"llm.tok_s","value":null})");
}

TEST(RoutingRefusalJson, RevisionIsOptionalReasonIsNot) {
    auto r = json::read_text<RoutingRefusal>(R"({"reason":"invalid routing_policy: x"})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, (RoutingRefusal{std::nullopt, "invalid routing_policy: x"}));
    // Reading accepts a missing revision, but writing spells it out as null, so the text does not
    // come back unchanged.
    EXPECT_EQ(json::write_compact(*r), R"({"revision":null,"reason":"invalid routing_policy: x"})");
    EXPECT_EQ(json::read_text<RoutingRefusal>(R"({"revision":"r2"})").error().message, "missing field `reason`");
}

}  // namespace
}  // namespace strell_core::daemon::status
