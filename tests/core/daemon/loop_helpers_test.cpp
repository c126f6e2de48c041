/*
 * Exercises three groups of small helpers that need no running daemon: the retry timing of a
 * refresh, the choice of a name seen twice running, and the JSON text of records for Control.
 * State lives in a schedule or a sighting table that the caller owns and passes to each call, so
 * the order of calls within a test matters. Time is passed in as a fixed point, which makes every
 * expected delay exact.
 */
#include "core/daemon/loop_helpers.hpp"

#include <gtest/gtest.h>

#include "core/json/node.hpp"

namespace strell_core::daemon {
namespace {

using namespace std::chrono_literals;

const SteadyTime t0 = SteadyTime(1000s);

// ---- connected-tools refresh ----

TEST(FetchSchedule, FailuresBackOffAndASuccessResets) {
    FetchSchedule<std::string> schedule;
    EXPECT_EQ(schedule.tools, std::nullopt) << "no list before the first refresh";
    // Gives the delay relative to t0, or nullopt when the result left nothing scheduled.
    auto next_after = [&](bool failed, bool again, std::vector<std::string> tools = {}) {
        record_fetch_result(schedule, std::move(tools), failed, again, t0);
        return schedule.next ? std::optional(*schedule.next - t0) : std::nullopt;
    };

    EXPECT_EQ(next_after(true, false), 30s);
    // Asking for another fetch doesn't shorten the wait while fetches fail: the second failure
    // still doubles 30s to 60s.
    EXPECT_EQ(next_after(true, true), 60s);
    EXPECT_EQ(next_after(true, false), 120s);
    EXPECT_EQ(schedule.failures, 3u);

    EXPECT_EQ(next_after(false, false, {"claude", "codex"}), std::nullopt);
    EXPECT_EQ(schedule.failures, 0u);
    EXPECT_EQ(schedule.tools, (std::vector<std::string>{"claude", "codex"}));
    EXPECT_EQ(next_after(true, false), 30s);
    EXPECT_EQ(schedule.tools, std::vector<std::string>{});  // a failed refresh's list replaces the last one too

    // A success that wants another fetch waits 60s, yet it clears the failure count, so the next
    // failure starts at 30s again.
    EXPECT_EQ(next_after(false, true), 60s);
    for (auto expected : {30s, 60s, 120s, 240s, 480s, 600s, 600s, 600s}) EXPECT_EQ(next_after(true, false), expected);
}

TEST(FetchSchedule, LongFailureRunsStayAtTheCap) {
    // Six is the first count at the cap: 30s doubled five times is 960s, cut to 600s. The large
    // counts would overflow a plain shift or multiplication.
    for (std::uint32_t failures : {6u, 7u, 31u, 32u, 64u, UINT32_MAX - 1, UINT32_MAX})
        EXPECT_EQ(refresh_retry_delay(failures), 600s) << failures;
    FetchSchedule<int> schedule;
    // The count must stay at its maximum; wrapping to 0 would bring the short delays back.
    schedule.failures = UINT32_MAX;
    record_fetch_result(schedule, {}, true, false, t0);
    EXPECT_EQ(schedule.failures, UINT32_MAX);
    EXPECT_EQ(schedule.next, t0 + 600s);
}

// ---- names seen twice ----

TEST(SettledName, NeedsTwoSightingsInARow) {
    SightingTable table;
    EXPECT_EQ(settled_name(table, {"beta", "alpha"}), std::nullopt);
    // Both names now have two sightings, so the smaller one wins, whatever its place in the list.
    EXPECT_EQ(settled_name(table, {"beta", "alpha"}), "alpha");

    // A name missed once starts over.
    EXPECT_EQ(settled_name(table, {"beta"}), "beta");
    // Alpha is back but has one sighting again, so beta, though larger, is the only settled name.
    EXPECT_EQ(settled_name(table, {"alpha", "beta"}), "beta");
    EXPECT_EQ(settled_name(table, {"alpha", "beta"}), "alpha");
    EXPECT_EQ(settled_name(table, {}), std::nullopt);
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(settled_name(table, {"alpha"}), std::nullopt);
}

TEST(SettledName, SmallestByBytes) {
    const std::pair<std::string, std::string> cases[] = {
        {"ab", "abc"},       // a prefix comes first
        {"Z", "a"},          // upper case before lower case
        {"z", "\xC3\xA9t\xC3\xA9"},  // bytes above 0x7F after ASCII
    };
    for (const auto& [lower, higher] : cases) {
        SightingTable table;
        // The first call only records the sightings. The second lists the names the other way
        // round, so the answer can't come from list order.
        settled_name(table, {lower, higher});
        EXPECT_EQ(settled_name(table, {higher, lower}), lower);
    }
}

TEST(SettledName, CountsSaturate) {
    SightingTable table;
    settled_name(table, {"tool"});
    // That makes 301 sightings. An eight-bit count that wrapped would pass through 0 and 1, and
    // the name would briefly stop being settled.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(settled_name(table, {"tool"}), "tool") << i;
    EXPECT_EQ(table["tool"], 255);
}

// ---- records sent to Control ----

TEST(Notice, WrittenInItsOrder) {
    EXPECT_EQ(write_notice({"engine \"llm\" stopped\n", "error", "deployment"}),
              R"({"message":"engine \"llm\" stopped\n","severity":"error","category":"deployment"})");
}

TEST(JoinJsonStrings, MemberNamesOfAnObject) {
    // Names keep the order of the text, an empty name still gets its comma, and a value that isn't
    // an object gives an empty string.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"id":"c1","type":"deploy","config":{"a":1}})", "id,type,config"},
        {R"({"z":1,"a":2})", "z,a"},
        {R"({"":1,"b":2})", ",b"},
        {"{}", ""},
        {R"(["id","type"])", ""},
        {R"("id")", ""},
        {"null", ""},
    };
    for (const auto& [text, joined] : cases) {
        auto value = json::parse_value(text);
        ASSERT_TRUE(value) << text;
        EXPECT_EQ(join_json_strings(*value), joined) << text;
    }
    EXPECT_EQ(join_json_strings(std::nullopt), "");
}

}  // namespace
}  // namespace strell_core::daemon
