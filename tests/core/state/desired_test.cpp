/*
 * Checks the saved desired state at two levels. The document tests run text through read_desired
 * and write_desired: round trips, defaults, exact error texts and the web origins derived from a
 * state. The DesiredStore tests then use real files: a save keeps the last readable file as the
 * previous copy, and a load that meets a damaged file moves it aside and recovers from that copy.
 * load_desired_state repairs the files and logs, while read_desired_state gives the recovered
 * state without touching anything.
 */
#include "core/state/desired.hpp"

#include <gtest/gtest.h>

#include "core/log/capture.hpp"
#include "core/settings/paths.hpp"
#include "tests/core/state/state_test_support.hpp"

namespace strell_core::state {
namespace {

using namespace strell_state_test;

// The exact text of a default state, with two-space indentation and no final newline. The routing
// policy and telemetry interval are written as null when unset, while the analytics generation,
// stopped entries and routing refusal are left out altogether.
constexpr const char* kEmptyWritten =
    "{\n  \"pipelines\": [],\n  \"routing\": {\n    \"kind\": \"local\"\n  },\n  \"routing_policy\": null,\n"
    "  \"telemetry_interval_secs\": null,\n  \"peer_serving_enabled\": false,\n  \"analytics_enabled\": false\n}";

TEST(DesiredStateDocument, RoundTripsTheGoldenFileFromBothForms) {
    const std::string text = golden("desired.json");
    auto object = read_desired(text);
    ASSERT_TRUE(object) << object.error().text();
    // Compares whole texts, so a change in member order, spacing or null handling fails here.
    EXPECT_EQ(write_desired(*object), text);
    ASSERT_TRUE(object->routing_policy);
    EXPECT_EQ(object->routing_policy->revision, "12");

    // The same state written as an array, with members known by position instead of by name. It
    // must read as an equal state and is written back in the object form.
    auto array = read_desired(array_form(text));
    ASSERT_TRUE(array) << array.error().text();
    EXPECT_EQ(*array, *object);
    EXPECT_EQ(write_desired(*array), text);
}

TEST(DesiredStateDocument, EveryMemberHasADefault) {
    // Three inputs give the default state: an empty object, an empty array, and an object whose
    // one unknown member is skipped together with all its nested content.
    for (const char* text : {"{}", "[]", R"({"future_member":{"deep":[1,{"x":null}]}})"}) {
        auto s = read_desired(text);
        ASSERT_TRUE(s) << text << ": " << s.error().text();
        EXPECT_EQ(*s, DesiredState{});
        EXPECT_EQ(write_desired(*s), kEmptyWritten);
    }
    // A short array takes the defaults of what it leaves off.
    auto short_array = read_desired(R"([[],{"kind":"peer","addr":"http://10.0.0.2:8100"},null,60])");
    ASSERT_TRUE(short_array) << short_array.error().text();
    // The interval is the fourth position, after pipelines, routing and routing policy, so 60
    // lands there and the remaining members keep their defaults.
    EXPECT_EQ(short_array->telemetry_interval_secs, 60u);
    EXPECT_TRUE(std::holds_alternative<RoutePeer>(short_array->routing));
}

TEST(DesiredStateDocument, WriterRules) {
    DesiredState s;
    // Zero is a set value and must be written; only an unset generation is left out, as in
    // kEmptyWritten.
    s.analytics_generation = 0;
    // Inserted as "b" then "a" so that the check below shows the output sorted by key and not by
    // insertion.
    s.stopped["b"] = StoppedServing{"bee", {}, std::nullopt};
    s.stopped["a"] = StoppedServing{"ay", {}, 8004};
    s.routing_refused = RoutingRefusal{"r2", "invalid routing_policy: x"};
    const std::string text = write_desired(s);
    EXPECT_NE(text.find("\"analytics_generation\": 0,"), std::string::npos) << text;
    EXPECT_LT(text.find("\"a\": {"), text.find("\"b\": {")) << text;
    EXPECT_NE(text.find("\"revision\": \"r2\""), std::string::npos) << text;

    // Flags are neither written nor read back.
    DesiredState flagged;
    flagged.pipelines.push_back(PipelineEntry{ImageClassifier{"p", "m"}, true, true});
    auto back = read_desired(write_desired(flagged));
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->pipelines.at(0).installed || back->pipelines.at(0).running);

    // The later of two entries for one pipeline id in `stopped` wins.
    auto twice = read_desired(R"({"stopped":{"p":{"alias":"first"},"p":{"alias":"second"}}})");
    // Repeated keys are accepted here because `stopped` is a map keyed by pipeline id. A repeated
    // member of the state itself is refused, as the next test shows.
    ASSERT_TRUE(twice) << twice.error().text();
    EXPECT_EQ(twice->stopped.at("p").alias, "second");
}

TEST(DesiredStateDocument, Refusals) {
    // The column is where reading stopped, counted from 1: in {"routing":null} the null ends at
    // column 15. For a duplicate field it is the closing quote of the second name, and for empty
    // input it is 0. The long array has eleven elements, one more than the state takes by
    // position, and column 60 is that extra 1.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"routing":null})", "invalid type: null, expected internally tagged enum Route at line 1 column 15"},
        {R"({"telemetry_interval_secs":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 29"},
        {R"({"telemetry_interval_secs":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 30"},
        {R"({"analytics_enabled":true,"analytics_enabled":true})", "duplicate field `analytics_enabled` at line 1 column 45"},
        {R"({"stopped":null})", "invalid type: null, expected a map at line 1 column 15"},
        {"[[],{\"kind\":\"local\"},null,null,false,false,null,{},null,{},1]", "trailing characters at line 1 column 60"},
        {R"("state")", "invalid type: string \"state\", expected struct DesiredState at line 1 column 7"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{} {}", "trailing characters at line 1 column 4"},
    };
    for (const auto& [text, error] : cases) {
        auto s = read_desired(text);
        ASSERT_FALSE(s) << text;
        EXPECT_EQ(s.error().text(), error) << text;
    }
}

TEST(DesiredStateOrigins, InstalledServedPipelinesOnly) {
    auto s = read_desired(R"({"pipelines":[
        {"kind":"language_model","pipeline_id":"a","model_name":"m","serving":{"alias":"x","origins":["https://one","https://two"]}},
        {"kind":"audio_transcriber","pipeline_id":"b","model_name":"m","serving":{"alias":"w","origins":["https://two","https://Three"]}},
        {"kind":"language_model","pipeline_id":"c","model_name":"m","serving":{"alias":"y","origins":["https://not-installed"]}},
        {"kind":"language_model","pipeline_id":"d","model_name":"m"}],
      "stopped":{"d":{"alias":"z","origins":["https://stopped"]}}})");
    ASSERT_TRUE(s) << s.error().text();
    using Set = std::unordered_set<std::string>;
    // Reading does not set the installed flags, so at this point no pipeline counts and the
    // workspace origin stands alone.
    EXPECT_EQ(allowed_origins(*s), Set{std::string(kWorkspaceOrigin)});
    for (auto& e : s->pipelines) e.installed = true;
    s->pipelines[2].installed = false;  // "c"
    // The shared origin appears once, "Three" keeps its capital letter, and neither c's origin nor
    // the stopped one of d is allowed.
    EXPECT_EQ(allowed_origins(*s),
              (Set{std::string(kWorkspaceOrigin), "https://one", "https://two", "https://Three"}));
}

// Names the three files the store works with: the current state, the previous good copy and the
// damaged one set aside.
class DesiredStore : public DataRoot {
protected:
    fs::path file() const { return paths::desired_file(root_); }
    fs::path previous() const { return desired_previous_file(root_); }
    fs::path damaged() const { return desired_damaged_file(root_); }

    // Each id gives a distinct state, for example "a" with model a.onnx, so a test can tell which
    // save it got back.
    static DesiredState with_model(const std::string& id) {
        DesiredState s;
        s.pipelines.push_back(PipelineEntry{ImageClassifier{id, id + ".onnx"}});
        return s;
    }
};

// These two texts are matched against the log. The first belongs to a recovery from the previous
// copy, the second to a load that found no usable copy and started empty.
constexpr const char* kUnreadable = "desired state unreadable; starting from the state saved before it";
constexpr const char* kUnreadableEmpty = "desired state unreadable; starting from no models set up";

TEST_F(DesiredStore, MissingFileIsTheEmptyStateAndCreatesNothing) {
    log::Capture logs{"strell_core::state::desired"};
    // Both loaders have the same signature, so one loop can hold them to the same result.
    for (auto load : {load_desired_state, read_desired_state}) {
        auto s = load(root_ / "fresh");
        ASSERT_TRUE(s);
        EXPECT_EQ(*s, DesiredState{});
    }
    EXPECT_FALSE(fs::exists(root_ / "fresh"));
    EXPECT_TRUE(logs.events().empty()) << logs.text();
}

TEST_F(DesiredStore, SavesKeepTheLastGoodFileByteForByte) {
    // A hand-edited A: other key order, an unknown key, no trailing layout of ours.
    const std::string a = R"({"analytics_enabled":true,"extra":1,"pipelines":[]})";
    write_file(file(), a);
    const DesiredState b = with_model("b");
    ASSERT_TRUE(save_desired_state(b, root_));
    // The previous file is a copy of the bytes and not a rewrite from the parsed state, so the
    // unknown key and the hand-made order survive in it.
    EXPECT_EQ(read_file(previous()), a);
    EXPECT_EQ(read_file(file()), write_desired(b));

    const DesiredState c = with_model("c");
    ASSERT_TRUE(save_desired_state(c, root_));
    EXPECT_EQ(read_file(previous()), write_desired(b));

    // A damaged current file is not copied over the good previous one.
    write_file(file(), "{\"pipelines\": nul");
    // The text breaks off inside null, so it cannot be read as a state. The save replaces it but
    // leaves b as the previous copy, where an unconditional copy would lose the last good state.
    ASSERT_TRUE(save_desired_state(with_model("d"), root_));
    EXPECT_EQ(read_file(previous()), write_desired(b));
    EXPECT_EQ(read_file(file()), write_desired(with_model("d")));
}

TEST_F(DesiredStore, SaveFailsWhenTheFileCannotBeWritten) {
    // A folder with something in it stands where the file belongs, so the new file cannot take its
    // place.
    fs::create_directories(file() / "inside");
    auto r = save_desired_state(DesiredState{}, root_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreErrorKind::Io);
}

TEST_F(DesiredStore, DamagedFileIsMovedAsideAndThePreviousStateWrittenBack) {
    // After the two saves the current file holds b and the previous one holds a, so recovery goes
    // back to a.
    ASSERT_TRUE(save_desired_state(with_model("a"), root_));
    ASSERT_TRUE(save_desired_state(with_model("b"), root_));
    const std::string previous_bytes = read_file(previous());  // holds a
    // Valid JSON with a null where a route is required. Damage means that the text does not read
    // as a state, not just broken syntax.
    const std::string bad = R"({"routing":null,"pipelines":[]})";
    write_file(file(), bad);

    log::Capture logs{"strell_core::state::desired"};
    auto s = load_desired_state(root_);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(*s, with_model("a"));
    EXPECT_TRUE(logs.contains(log::Level::Warn, kUnreadable,
                              {{"error", "invalid type: null, expected internally tagged enum Route at line 1 column 15"},
                               {"kept_aside", "true"}}))
        << logs.text();
    EXPECT_EQ(read_file(damaged()), bad);
    EXPECT_EQ(read_file(file()), write_desired(with_model("a"))) << "recovered state written back at once";
    // Writing the recovered state back must not go through the usual copy step in a way that
    // changes the previous file, which is still the good copy.
    EXPECT_EQ(read_file(previous()), previous_bytes);

    // The next start reads the recovered file without a warning.
    logs.clear();
    auto again = load_desired_state(root_);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, with_model("a"));
    EXPECT_TRUE(logs.events().empty()) << logs.text();
}

TEST_F(DesiredStore, DamagedFileWithoutAGoodPreviousGivesTheEmptyState) {
    log::Capture logs{"strell_core::state::desired"};
    // An empty file counts as damaged, unlike a missing one, which gives the empty state silently.
    write_file(file(), "");
    // The number 1 is not accepted as a boolean, so the previous copy is unusable too and there is
    // nothing to recover.
    write_file(previous(), "{\"peer_serving_enabled\": 1}");
    auto s = load_desired_state(root_);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, DesiredState{});
    EXPECT_TRUE(logs.contains(log::Level::Warn, kUnreadableEmpty,
                              {{"error", "EOF while parsing a value at line 1 column 0"}, {"kept_aside", "true"}}))
        << logs.text();

    // A second damaged load replaces the earlier damaged copy.
    write_file(file(), "[1]");
    fs::remove(previous());
    ASSERT_TRUE(load_desired_state(root_));
    EXPECT_EQ(read_file(damaged()), "[1]");
    // The log was not cleared between the two loads, so the count covers both.
    EXPECT_EQ(logs.count(kUnreadableEmpty), 2u);
}

TEST_F(DesiredStore, UnreadableFileIsAnIoErrorAndNothingMoves) {
    write_file(previous(), write_desired(with_model("a")));
    // A folder in the file's place makes the read itself fail. Unlike damaged text, this is
    // reported as an error, and the good previous copy is not used in its stead.
    fs::create_directories(file());
    for (auto load : {load_desired_state, read_desired_state}) {
        auto s = load(root_);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind(), CoreErrorKind::Io);
        EXPECT_EQ(s.error().to_string(), "io: couldn't read " + file().string() + ": Is a directory");
    }
    // A save that can't take the file's place says which file it was.
    auto saved = save_desired_state(with_model("b"), root_);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().to_string(), "io: couldn't write " + file().string() + ": Is a directory");
    EXPECT_TRUE(fs::is_directory(file()));
    EXPECT_FALSE(fs::exists(damaged()));
    // The failed save must leave the previous copy as it was, still holding a.
    EXPECT_EQ(read_file(previous()), write_desired(with_model("a")));
}

TEST_F(DesiredStore, ReadOnlyReadOfADamagedFileTouchesNothing) {
    ASSERT_TRUE(save_desired_state(with_model("a"), root_));
    ASSERT_TRUE(save_desired_state(with_model("b"), root_));
    write_file(file(), "{broken");

    log::Capture logs{"strell_core::state::desired"};
    // The state comes from the previous copy, as in a repairing load, but the broken file stays in
    // place and no warning is logged.
    auto cli = read_desired_state(root_);
    ASSERT_TRUE(cli);
    EXPECT_EQ(*cli, with_model("a"));
    EXPECT_EQ(read_file(file()), "{broken");
    EXPECT_FALSE(fs::exists(damaged()));
    EXPECT_TRUE(logs.events().empty()) << logs.text();

    // The agent met afterwards still recovers the models from the previous copy.
    auto agent = load_desired_state(root_);
    ASSERT_TRUE(agent);
    EXPECT_EQ(*agent, with_model("a"));
    // The one warning comes from load_desired_state, since the read before it logged nothing.
    EXPECT_EQ(logs.count(kUnreadable), 1u);
    // Reads the file that the load above wrote back, so the recovered state lasts beyond one
    // start.
    auto next_start = load_desired_state(root_);
    ASSERT_TRUE(next_start);
    EXPECT_EQ(*next_start, with_model("a"));
}

}  // namespace
}  // namespace strell_core::state
