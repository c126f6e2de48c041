/*
 * Exercises the status snapshot's JSON writers and reader, its debug form and the choice of phase.
 * The writers append to a buffer the caller owns; compact() and pretty() wrap them to give a fresh
 * string. Two fixture records are compared byte for byte with golden files and read back from both
 * layouts, while the other tests pin the reader's defaults, what it tolerates and what it refuses.
 * A change to member order or to which members are omitted breaks the golden tests first.
 */
#include "core/daemon/status/snapshot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/node.hpp"
#include "tests/core/daemon/status/fixture.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::daemon::status {
namespace {

using status_fixture::bare_device;
using status_fixture::busy_device;
using status_fixture::golden_dir;
using status_fixture::read_file;
using strell_test_support::ScopedEnv;

std::string compact(const StatusSnapshot& s) {
    std::string out;
    write_status_snapshot(s, out);
    return out;
}

std::string pretty(const StatusSnapshot& s) {
    std::string out;
    write_status_snapshot_pretty(s, out);
    return out;
}

// The name serves twice, as the stem of the golden files and as the suffix of the test's name, so
// it has to be unique and made of characters GoogleTest allows there. The record is given as a
// function so that it is built inside the running test and not while tests are being registered.
struct Golden {
    const char* name;
    StatusSnapshot (*make)();
};

class GoldenSnapshot : public ::testing::TestWithParam<Golden> {};

TEST_P(GoldenSnapshot, WritesTheGoldenTextsByteForByteAndReadsThemBack) {
    const StatusSnapshot record = GetParam().make();
    const std::string compact_golden = read_file(golden_dir() / (std::string(GetParam().name) + ".compact.json"));
    const std::string pretty_golden = read_file(golden_dir() / (std::string(GetParam().name) + ".pretty.json"));
    // Stops before the comparisons if a golden text came back empty, since nothing useful can be
    // compared with it.
    ASSERT_FALSE(compact_golden.empty());
    ASSERT_FALSE(pretty_golden.empty());

    EXPECT_EQ(compact(record), compact_golden);
    EXPECT_EQ(pretty(record), pretty_golden);

    // Both layouts must read back to the same record, so whitespace carries no meaning for the
    // reader.
    for (const std::string* text : {&compact_golden, &pretty_golden}) {
        auto back = read_status_snapshot(*text);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, record);
    }
}

TEST_P(GoldenSnapshot, ValueTreeHasTheTextsMembersInOrder) {
    const StatusSnapshot record = GetParam().make();
    // The value tree and the direct writer are two separate ways to the same text. A member added
    // to one and not to the other, or placed in another order, fails here.
    EXPECT_EQ(json::to_text(status_snapshot_to_value(record), false), compact(record));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, GoldenSnapshot,
                         ::testing::Values(Golden{"busy", &busy_device}, Golden{"bare", &bare_device}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StatusSnapshotWriting, AppendsToTheBufferWithoutANewline) {
    std::string out = "prefix:";
    write_status_snapshot(busy_device(), out);
    // Searching backwards from position 0 can match only at the start, so this shows both that the
    // earlier content was kept and that the record follows it directly.
    EXPECT_EQ(out.rfind("prefix:{\"version\":", 0), 0u);
    EXPECT_EQ(out.back(), '}');
    EXPECT_EQ(out.find('\n'), std::string::npos);
}

TEST(StatusSnapshotWriting, OptionalMembersShowOnlyWhenTheyHoldSomething) {
    StatusSnapshot s = bare_device();
    s.serving_via = "gpt-4.1 (routed by policy)";
    s.removed_from_control = true;
    // An engaged but empty list is written as [], which differs from an unset one, so the round
    // trip below has to keep the two apart.
    s.gpus = std::vector<GpuView>{};
    const std::string text = compact(s);
    // The raw string needs the x delimiter because the text itself contains a closing parenthesis
    // followed by a quote, which would end a plain raw string. The unset `routing` appears as null
    // between the members that were set.
    EXPECT_NE(text.find(R"x("gpus":[],"routing":null,"serving_via":"gpt-4.1 (routed by policy)","connect_revision":0,"removed_from_control":true,"health")x"),
              std::string::npos)
        << text;
    auto back = read_status_snapshot(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, s);
}

TEST(StatusSnapshotReading, FillsDefaultsForMissingMembers) {
    // The port default comes from this variable when the record is read, so the guard has to be in
    // place before the call.
    ScopedEnv port("TARNWICK_SERVE_PORT", "9123");
    auto s = read_status_snapshot(R"({"version":"2.5.3","phase":"idle","engines":[]})");
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->edition, "headless");
    EXPECT_EQ(s->phase, Phase::Idle);
    EXPECT_TRUE(s->models.empty());
    EXPECT_FALSE(s->transport_connected);
    EXPECT_EQ(s->serve_port, 9123);
    EXPECT_EQ(s->connect_revision, 0u);
    EXPECT_FALSE(s->removed_from_control);
    EXPECT_EQ(s->health, Health{});
    EXPECT_EQ(s->health.verdict, Verdict::Healthy);
    // One assertion covers all the optional members: if any of them holds something, the whole
    // expression is true and the test fails.
    EXPECT_FALSE(s->update_available || s->device || s->hostname || s->lan_api || s->gpus || s->routing ||
                 s->serving_via || s->route);
}

TEST(StatusSnapshotReading, ServePortDefaultsTo8100WhenTheVariableIsUnsetOrBad) {
    // The first value leaves the variable unset and the second is not a number; both must end at
    // the built-in port and not in a read error.
    for (const std::optional<std::string>& value : {std::optional<std::string>{}, std::optional<std::string>{"x"}}) {
        ScopedEnv port("TARNWICK_SERVE_PORT", value);
        auto s = read_status_snapshot(R"({"version":"1","phase":"idle","engines":[]})");
        ASSERT_TRUE(s) << s.error().text();
        EXPECT_EQ(s->serve_port, 8100);
    }
}

TEST(StatusSnapshotReading, NullReadsAsNothingForOptionalMembers) {
    // Null is accepted for these members because they are optional. A null `edition`, which has a
    // default but is not optional, is refused in the cases further down.
    auto s = read_status_snapshot(
        R"({"version":"1","phase":"idle","engines":[],"update_available":null,"device":null,"hostname":null,)"
        R"("lan_api":null,"gpus":null,"routing":null,"serving_via":null,"route":null})");
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_FALSE(s->update_available || s->device || s->hostname || s->lan_api || s->gpus || s->routing ||
                 s->serving_via || s->route);
}

TEST(StatusSnapshotReading, IgnoresMembersOfNewerAgents) {
    auto s = read_status_snapshot(
        R"({"future":{"deep":[1,{"x":null}]},"version":"1","Version":5,"phase":"serving","engines":[],"more":"x"})");
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->version, "1");
    EXPECT_EQ(s->phase, Phase::Serving);
}

struct Refusal {
    const char* text;
    const char* message;  // the error's start
};

class StatusSnapshotRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(StatusSnapshotRefusal, Fails) {
    auto s = read_status_snapshot(GetParam().text);
    ASSERT_FALSE(s);
    // The message has to match at the start only, so the error's text may go on after it.
    EXPECT_EQ(s.error().text().rfind(GetParam().message, 0), 0u) << s.error().text();
}

// The required members are `version`, `phase` and `engines`. Cases aimed at another member carry
// all three, so that the error comes from that member and not from a missing one. "NeedsSetup" is
// the phase's debug name and is refused, because the JSON form is "needs_setup". Without a naming
// function, GoogleTest numbers these tests by position.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusSnapshotRefusal,
    ::testing::Values(
        Refusal{R"({"edition":"desktop"})", "missing field `version`"},
        Refusal{R"({"version":"1","engines":[]})", "missing field `phase`"},
        Refusal{R"({"version":"1","phase":"idle"})", "missing field `engines`"},
        Refusal{R"({"version":"1","phase":"first_config","engines":[]})",
                "unknown variant `first_config`, expected one of `needs_setup`, `idle`, `deploying`, `serving`"},
        Refusal{R"({"version":"1","phase":"NeedsSetup","engines":[]})", "unknown variant `NeedsSetup`"},
        Refusal{R"({"version":"1","phase":"idle","engines":[],"serve_port":70000})",
                "invalid value: integer `70000`, expected u16"},
        Refusal{R"({"version":"1","phase":"idle","engines":[],"connect_revision":-1})",
                "invalid value: integer `-1`, expected u64"},
        Refusal{R"({"version":"1","phase":"idle","engines":[],"edition":null})", "invalid type: null"},
        Refusal{R"({"version":"1","version":"2","phase":"idle","engines":[]})", "duplicate field `version`"},
        Refusal{R"("2.5.3")", "invalid type: string \"2.5.3\", expected struct StatusSnapshot"},
        Refusal{R"(null)", "invalid type: null, expected struct StatusSnapshot"},
        Refusal{R"({"version":"1","phase":"idle","engines":[]} x)", ""},
        // A bad entry anywhere fails the whole record.
        Refusal{R"({"version":"1","phase":"idle","engines":[],"models":[{"pipeline_id":"p"}]})",
                "missing field `model_name`"}));

TEST(StatusSnapshotDebugForm, NamesTheTypeAndPhaseByItsDebugName) {
    const std::string text = debug_string(bare_device());
    // The debug form prints the enumerator's own name, NeedsSetup, where the JSON has
    // "needs_setup".
    EXPECT_EQ(text.rfind("StatusSnapshot { version: \"2.5.3\", edition: \"headless\", phase: NeedsSetup, engines: []", 0),
              0u)
        << text;
    EXPECT_NE(text.find("health: Health { verdict: Healthy"), std::string::npos) << text;
}

// The facts are filled by position from five booleans, so reordering the fields of PhaseFacts
// would change these cases without a compile error.
struct PhaseCase {
    PhaseFacts facts;
    Phase expected;
};

TEST(ChoosePhase, TakesTheFirstRuleThatHolds) {
    // The first fact being false or the second being true gives NeedsSetup, whatever the rest say.
    // After that the third gives Deploying, then either of the last two gives Serving, and Idle is
    // what remains. Several rows set later facts as well, which shows that the earlier rule wins:
    // in the third row both the third and fourth are true and the result is Deploying.
    const std::vector<PhaseCase> cases = {
        {{false, false, true, true, true}, Phase::NeedsSetup},
        {{true, true, true, true, false}, Phase::NeedsSetup},
        {{true, false, true, true, false}, Phase::Deploying},
        {{true, false, false, true, false}, Phase::Serving},
        {{true, false, false, false, true}, Phase::Serving},
        {{true, false, false, false, false}, Phase::Idle},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_phase(c.facts), c.expected) << json::name_of(c.expected);
}

}  // namespace
}  // namespace strell_core::daemon::status
