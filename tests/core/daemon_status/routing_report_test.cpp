/*
 * Checks the parts of the routing status report: which breaker entries are listed as failing, how
 * a destination is described, which backups are missing, and how the report reads and writes as
 * JSON. The failure tests hand failing_destinations a steady `now` and a wall-clock reading for
 * that same moment, so they need no real time. breaker_entry_forgotten is checked on the same
 * entries, since an entry old enough to be forgotten must not be listed either.
 */
#include "core/daemon/status/routing_report.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace strell_core::daemon::status {
namespace {

using std::chrono::seconds;
using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

// 10:00:00 on the steady clock of the test; the wall clock then reads kWallNow.
const Steady::time_point kTen = Steady::time_point{} + std::chrono::hours(1000);
constexpr std::uint64_t kWallNow = 1'760'000'000;
// Passed as the wall reading at the moment of the call, whatever offset from kTen the steady `now`
// has.
const Wall::time_point kWall = Wall::time_point{} + seconds(kWallNow);

boost::json::value peer(const std::string& id) {
    return boost::json::value{{"kind", "peer"}, {"device_id", id}, {"model", "m"}};
}

BreakerFailures failing(const std::string& id, seconds first_after_ten, seconds latest_after_ten) {
    return BreakerFailures{peer(id), kTen + first_after_ten, kTen + latest_after_ten, "peer_offline", std::nullopt};
}

std::vector<std::string> listed_ids(const std::vector<FailingDestination>& list) {
    std::vector<std::string> ids;
    for (const auto& f : list) ids.emplace_back(f.destination.at("device_id").as_string());
    return ids;
}

TEST(FailingDestinations, ListedOnceFailuresSpanThreeMinutes) {
    struct Case {
        seconds latest;  // after the first failure at 10:00:00
        seconds now;     // after 10:00:00
        bool listed;
        bool forgotten;
    };
    const std::vector<Case> cases = {
        {seconds(179), seconds(179), false, false},  // 10:02:59
        {seconds(180), seconds(180), true, false},   // 10:03:00
        {seconds(180), seconds(180 + 359), true, false},
        {seconds(180), seconds(180 + 360), false, true},  // latest failure six minutes old
        {seconds(0), seconds(360), false, true},
    };
    // The listing needs 180 seconds between first and latest failure; forgetting needs a latest
    // failure 360 seconds old. With the latest at 180, a `now` of 539 still lists the entry and
    // 540 forgets it.
    for (const auto& c : cases) {
        const BreakerFailures entry = failing("a", seconds(0), c.latest);
        EXPECT_EQ(breaker_entry_forgotten(entry, kTen + c.now), c.forgotten) << c.latest.count() << "/" << c.now.count();
        const auto list = failing_destinations({entry}, kTen + c.now, kWall);
        EXPECT_EQ(list.size(), c.listed ? 1u : 0u) << c.latest.count() << "/" << c.now.count();
    }
}

TEST(FailingDestinations, OldestFirstAtMostEight) {
    std::vector<BreakerFailures> entries;
    // Nine destinations, their first failures one second apart, newest first;
    // "e2" (given before "e") began at the same moment and keeps its place.
    for (int i = 8; i >= 0; --i) entries.push_back(failing(std::string(1, static_cast<char>('a' + i)), seconds(i), seconds(200)));
    // Index 4 follows i, h, g and f, so e2 lands directly before e. The expected order then needs
    // a sort that leaves equal first failures in place.
    entries.insert(entries.begin() + 4, failing("e2", seconds(4), seconds(200)));
    // All ten entries qualify: even i spans 200 - 8 = 192 seconds, and the latest failures are 100
    // seconds old. So it's the limit of eight that drops h and i, the most recent ones.
    const auto list = failing_destinations(entries, kTen + seconds(300), kWall);
    EXPECT_EQ(listed_ids(list), (std::vector<std::string>{"a", "b", "c", "d", "e2", "e", "f", "g"}));
}

TEST(FailingDestinations, SinceIsTheWallClockTimeOfTheFirstFailure) {
    BreakerFailures entry = failing("a", seconds(0), seconds(200));
    entry.rule_id = "r1";
    const auto list = failing_destinations({entry}, kTen + seconds(250), kWall);
    ASSERT_EQ(list.size(), 1u);
    // The first failure is 250 seconds old at the call, so that much is taken off the wall-clock
    // reading.
    EXPECT_EQ(list[0], (FailingDestination{peer("a"), "r1", "peer_offline", kWallNow - 250}));

    // A wall clock too close to 1970 for that moment leaves `since` out.
    const auto early = failing_destinations({entry}, kTen + seconds(250), Wall::time_point{} + seconds(100));
    // 100 - 250 lies before 1970 and has no unsigned value. The destination is still listed, just
    // without the time.
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(early[0].since, std::nullopt);
}

// Each entry spans 200 seconds or would do so if complete, and is recent enough, so the one field
// it lacks is what keeps it out.
TEST(FailingDestinations, NeedsBothMomentsAClassAndADescription) {
    BreakerFailures no_first = failing("a", seconds(0), seconds(200));
    no_first.first_failure.reset();
    BreakerFailures no_class = failing("b", seconds(0), seconds(200));
    no_class.failure_class.reset();
    BreakerFailures this_device = failing("c", seconds(0), seconds(200));
    this_device.destination.reset();
    BreakerFailures no_latest = failing("d", seconds(0), seconds(200));
    no_latest.latest_failure.reset();
    EXPECT_TRUE(failing_destinations({no_first, no_class, this_device, no_latest}, kTen + seconds(250), kWall).empty());
    // Without a latest failure there is no age to measure, so even 100000 seconds later the entry
    // is kept.
    EXPECT_FALSE(breaker_entry_forgotten(no_latest, kTen + seconds(100000)));
}

TEST(DescribedDestination, KeysAndPeersButNotThisDevice) {
    EXPECT_EQ(json::to_text(*described_destination(state::DestinationKey{"k1", "openai", "gpt"})),
              R"({"kind":"key","key_id":"k1","provider":"openai","model":"gpt"})");
    EXPECT_EQ(json::to_text(*described_destination(state::DestinationPeer{"d2", "m", "http://x:1"})),
              R"({"kind":"peer","device_id":"d2","model":"m"})");
    EXPECT_EQ(described_destination(state::DestinationDevice{}), std::nullopt);
}

TEST(MissingBackups, NamedLocalPipelinesThatDoNotServeEachOnce) {
    const std::set<std::string> serving = {"served"};
    auto serves = [&](std::string_view id) { return serving.contains(std::string(id)); };
    // Places are counted before filtering: the key, the serving pipeline and the repeat each use
    // up one of the five, so `stopped` is the last one looked at.
    const std::vector<state::BackupDestination> backups = {
        state::BackupDevice{"gone", "m1", std::nullopt},
        state::BackupKey{"k", "openai", "gpt", std::nullopt},
        state::BackupDevice{"served", "m2", std::nullopt},
        state::BackupDevice{"gone", "m1", std::nullopt},
        state::BackupDevice{"stopped", "m3", std::nullopt},
        state::BackupDevice{"sixth", "m4", std::nullopt},  // beyond the fifth: never looked at
    };
    EXPECT_EQ(missing_backups(backups, serves), (std::vector<std::string>{"gone", "stopped"}));

    // A backup without a pipeline id, or with an empty model name, isn't reported as missing.
    const std::vector<state::BackupDestination> unnamed = {state::BackupDevice{std::nullopt, "m", std::nullopt},
                                                           state::BackupDevice{"empty-model", "", std::nullopt}};
    EXPECT_TRUE(missing_backups(unnamed, serves).empty());
}

TEST(RoutingStatusReportJson, EmptyListsLeftOutAndNothingAsNull) {
    const RoutingStatusReport bare{"pol", "r1", false, std::nullopt, std::nullopt, std::nullopt, {}, {}};
    const std::string text = json::write_compact(bare);
    // Absent single values are written as null, while the two empty lists vanish from the text;
    // reading must turn their absence back into empty lists for the round trip to hold.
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
        return r ? std::string("(read)") : r.error().message;
    };
    EXPECT_EQ(error_of(R"({"policy_id":"p","revision":"r"})"), "missing field `override_active`");
    EXPECT_EQ(error_of(R"({"active_rule_id":null})"), "missing field `policy_id`");
    // An array is read as the fields in order, so the map stands where the signal's string
    // belongs. rfind at 0 tests the start of the message.
    EXPECT_EQ(error_of(R"({"policy_id":"p","revision":"r","override_active":false,)"
                       R"("tripping":[{"signal":"s","value":1}]})")
                  .rfind("invalid type: map, expected a string", 0),
              0u);
    // A missing value is refused here, whereas an explicit null is accepted in the read below.
    EXPECT_EQ(error_of(R"({"policy_id":"p","revision":"r","override_active":false,"tripping":{"signal":"s"}})"),
              "missing field `value`");
    EXPECT_EQ(error_of(R"({"policy_id":"p","revision":"r","override_active":false,)"
                       R"("failing_destinations":[{"destination":{},"failure_class":"auth","since":-5}]})"),
              "invalid value: integer `-5`, expected u64");

    // The destination is kept as plain JSON: even an array reads and comes back unchanged.
    auto any_value = json::read_text<RoutingStatusReport>(
        R"({"policy_id":"p","revision":"r","override_active":true,"tripping":{"signal":"device.power","value":null},)"
        R"("failing_destinations":[{"destination":[1,"x"],"failure_class":"outage"}]})");
    ASSERT_TRUE(any_value) << any_value.error().text();
    EXPECT_TRUE(any_value->tripping->value.is_null());
    EXPECT_EQ(any_value->failing_destinations[0].since, std::nullopt);
    EXPECT_EQ(json::to_text(any_value->failing_destinations[0].destination), R"([1,"x"])");
}

TEST(RoutingStatusReportJson, NonFiniteSignalValueIsWrittenAsNull) {
    const TrippingSignal t{"llm.tok_s", std::numeric_limits<double>::infinity()};
    // JSON has no infinity, so null stands in for it.
    EXPECT_EQ(json::write_compact(t), R"({"signal":"llm.tok_s","value":null})");
}

TEST(RoutingRefusalJson, RevisionIsOptionalReasonIsNot) {
    auto r = json::read_text<RoutingRefusal>(R"({"reason":"invalid routing_policy: x"})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, (RoutingRefusal{std::nullopt, "invalid routing_policy: x"}));
    // Absent on reading, the revision is written as null, so the text doesn't come back the same.
    EXPECT_EQ(json::write_compact(*r), R"({"revision":null,"reason":"invalid routing_policy: x"})");
    EXPECT_EQ(json::read_text<RoutingRefusal>(R"({"revision":"r2"})").error().message, "missing field `reason`");
}

}  // namespace
}  // namespace strell_core::daemon::status
