/*
 * Checks the record of one model and its download progress: how rate and time left are rounded,
 * which members are written as null or left out, and what reading accepts or refuses. Reading
 * tests start from the few required members and add one piece of JSON at a time, so a refusal can
 * be put down to that piece. Accepted text is compared with a record built by hand, refused text
 * by its message. The last test ties the load states to their texts.
 */
#include "core/daemon/status/model_view.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace strell_core::daemon::status {
namespace {

// Holds the four required members and nothing else; removing one of them makes reading fail.
constexpr const char* kMinimal = R"({"pipeline_id":"p","model_name":"m.gguf","installed":true,"serving":false})";

// Members not named here keep their defaults, so a comparison with the result also shows that
// reading filled in nothing extra.
ModelView model(std::string id, std::string name, bool installed = false, bool serving = false) {
    ModelView v;
    v.pipeline_id = std::move(id);
    v.model_name = std::move(name);
    v.installed = installed;
    v.serving = serving;
    return v;
}

// An accepted text gives "(read)", which matches no expected message, so a missing refusal fails
// the comparison.
std::string error_of(std::string_view text) {
    auto v = json::read_text<ModelView>(text);
    return v ? std::string("(read)") : v.error().message;
}

TEST(ProgressViewRounding, RateToTheNearestHundredThousandAndEtaUpToFiveSeconds) {
    struct Case {
        double rate;
        std::uint64_t left;
        std::optional<std::uint64_t> shown_rate;
        std::optional<std::uint64_t> eta;
    };
    // The time left is worked out from the real rate, not the shown one: 1000000 / 40000 gives 25
    // s although the shown rate is 0. It then goes up to the next multiple of 5, so 10 stays 10
    // and a hair over 10 becomes 15. At a rate of 0.5 or 0 neither value is shown, and with
    // nothing left only the time is missing.
    const std::vector<Case> cases = {
        {40'000, 1'000'000, 0, 25},             // a rate under 50,000 reads 0; 25 s exactly
        {49'999.9, 1, 0, 5},                    // any time left rounds up to 5
        {50'000, 1'000'000, 100'000, 20},       // a half rounds away from zero
        {149'999, 0, 100'000, std::nullopt},    // nothing left: no eta
        {150'000, 1'500'001, 200'000, 15},      // 10.000006 s -> 15
        {250'000, 2'500'000, 300'000, 10},      // 10 s exactly stays 10
        {1.0, 3, 0, 5},                         // the slowest rate still shown
        {0.5, 1'000'000, std::nullopt, std::nullopt},
        {0.0, 1'000'000, std::nullopt, std::nullopt},
        {12'345'678, 98'765'432'100, 12'300'000, 8'005},  // just over 8000 s -> 8005
    };
    for (const auto& c : cases) {
        const ProgressView p = progress_view(17, c.rate, c.left);
        EXPECT_EQ(p.stage, "downloading");
        EXPECT_EQ(p.pct, 17);
        EXPECT_EQ(p.bytes_per_sec, c.shown_rate) << "rate " << c.rate;
        EXPECT_EQ(p.eta_secs, c.eta) << "rate " << c.rate << " left " << c.left;
    }
}

TEST(ProgressViewJson, WritesRateAndEtaOnlyWhenKnown) {
    // At half a byte per second both members are left out. In the next case the rate is known but
    // rounds to 0, and that 0 is written, so a reader can tell slow from unknown.
    EXPECT_EQ(json::write_compact(progress_view(3, 0.5, 10)), R"({"stage":"downloading","pct":3})");
    EXPECT_EQ(json::write_compact(progress_view(3, 40'000, 1'000'000)),
              R"({"stage":"downloading","pct":3,"bytes_per_sec":0,"eta_secs":25})");
}

TEST(ProgressViewJson, ReadsRequiredMembersAndTheArrayForm) {
    // Two values are enough in the array form, as the rate and the time left are optional and come
    // last.
    auto p = json::read_text<ProgressView>(R"(["downloading",9])");
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(*p, (ProgressView{"downloading", 9, std::nullopt, std::nullopt}));

    EXPECT_EQ(json::read_text<ProgressView>(R"({"stage":"downloading"})").error().message, "missing field `pct`");
    EXPECT_EQ(json::read_text<ProgressView>(R"({"pct":1})").error().message, "missing field `stage`");
    // 256 is one more than a u8 holds. The limit is the width of the type; no check against 100 is
    // seen here.
    EXPECT_EQ(json::read_text<ProgressView>(R"({"stage":"d","pct":256})").error().message,
              "invalid value: integer `256`, expected u8");
    EXPECT_EQ(json::read_text<ProgressView>(R"(["downloading"])").error().message,
              "invalid length 1, expected struct ProgressView with 4 elements");
    EXPECT_EQ(json::read_text<ProgressView>("7").error().message,
              "invalid type: integer `7`, expected struct ProgressView");
}

TEST(ModelViewWriting, RequiredMembersAndTheFourNullsInOrder) {
    auto v = json::read_text<ModelView>(kMinimal);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_FALSE(v->backup);
    EXPECT_EQ(*v, model("p", "m.gguf", true, false));
    // Alias, port, progress and inference are written as null when they have no value. The other
    // optional members disappear from the text.
    EXPECT_EQ(json::write_compact(*v),
              R"({"pipeline_id":"p","model_name":"m.gguf","alias":null,"installed":true,"serving":false,)"
              R"("port":null,"progress":null,"inference":null})");
}

TEST(ModelViewWriting, EmptySettingsAreAnEmptyObjectAndBackupOnlyWhenTrue) {
    ModelView llm = model("p", "m.gguf");
    llm.settings = ModelSettings{};
    llm.context_source = "auto";
    // The closing brace is part of the searched text, so this also shows that inference comes last
    // and that a false backup is not written.
    EXPECT_NE(json::write_compact(llm).find(R"("context_source":"auto","settings":{},"inference":null})"),
              std::string::npos);

    ModelView speech = model("s", "whisper.bin");
    const std::string speech_text = json::write_compact(speech);
    // A model without settings writes no settings member at all, in contrast to the empty object
    // above.
    EXPECT_EQ(speech_text.find("settings"), std::string::npos);
    EXPECT_EQ(speech_text.find("context_source"), std::string::npos);
    EXPECT_EQ(speech_text.find("backup"), std::string::npos);

    speech.backup = true;
    const std::string with_backup = json::write_compact(speech);
    EXPECT_NE(with_backup.find(R"("inference":null,"backup":true})"), std::string::npos) << with_backup;
    // Reads the written text back, since a member that is usually left out must still be
    // understood when it is there.
    auto back = json::read_text<ModelView>(with_backup);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(back->backup);
}

TEST(ModelViewWriting, FloatsShortestWithAPointAndNonFiniteAsNull) {
    ModelView v = model("p", "m");
    // A whole number keeps its ".0", so the text still shows a floating point value, and 0.1 is
    // written in its shortest form without a tail of digits.
    v.state_since = 1760000000.0;
    v.load_expected_secs = 0.1;
    std::string text = json::write_compact(v);
    EXPECT_NE(text.find(R"("state_since":1760000000.0,"load_expected_secs":0.1,)"), std::string::npos) << text;
    // JSON has no infinity. The member stays in the text with null in place of a number.
    v.state_since = std::numeric_limits<double>::infinity();
    text = json::write_compact(v);
    EXPECT_NE(text.find(R"("state_since":null)"), std::string::npos) << text;
}

TEST(ModelViewReading, TheFirstMissingRequiredMemberIsNamed) {
    EXPECT_EQ(error_of(R"({"pipeline_id":"p","model_name":"m","installed":true})"), "missing field `serving`");
    // Both model_name and installed are missing here. The message names the one that comes first
    // in the record's order.
    EXPECT_EQ(error_of(R"({"pipeline_id":"p","serving":true})"), "missing field `model_name`");
    // A member given twice is refused; neither the first nor the last value wins.
    EXPECT_EQ(error_of(R"({"pipeline_id":"p","model_name":"m","installed":true,"serving":false,"serving":true})"),
              "duplicate field `serving`");
}

TEST(ModelViewReading, LoadStateAsTextOrUnitObject) {
    // The state is pasted in as raw JSON, so callers bring their own quotes. That makes it
    // possible to pass an object, a null or a number as well.
    auto with_state = [](const char* state) {
        return std::string(R"({"pipeline_id":"p","model_name":"m","installed":true,"serving":true,"state":)") +
               state + "}";
    };
    auto loading = json::read_text<ModelView>(with_state(R"("loading")"));
    ASSERT_TRUE(loading) << loading.error().text();
    EXPECT_EQ(loading->state, LoadState::Loading);
    // A state may also come as an object with its name as the key, and then the value must be
    // null: the 1 in a later case is refused.
    auto object_form = json::read_text<ModelView>(with_state(R"({"idle":null})"));
    ASSERT_TRUE(object_form) << object_form.error().text();
    EXPECT_EQ(object_form->state, LoadState::Idle);
    auto none = json::read_text<ModelView>(with_state("null"));
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_EQ(none->state, std::nullopt);

    EXPECT_EQ(error_of(with_state(R"("Loading")")),
              "unknown variant `Loading`, expected one of `starting`, `loading`, `loaded`, `idle`, `failed`");
    // rfind with position 0 looks only at the start of the message, so the rest of the wording may
    // change without failing these lines.
    EXPECT_EQ(error_of(with_state(R"({"busy":null})")).rfind("unknown variant `busy`", 0), 0u);
    EXPECT_EQ(error_of(with_state(R"({"idle":1})")).rfind("invalid type: integer `1`", 0), 0u);
    EXPECT_EQ(error_of(with_state("3")).rfind("invalid type: integer `3`", 0), 0u);
}

TEST(ModelViewReading, NumbersWithinTheirWidths) {
    // Puts one raw member after four valid ones, so an error comes from that member alone.
    auto with = [](const char* member) {
        return std::string(R"({"pipeline_id":"p","model_name":"m","installed":true,"serving":true,)") + member + "}";
    };
    // 65536 is one more than a u16 holds, as 4294967296 is for the u32 layers below.
    EXPECT_EQ(error_of(with(R"("port":65536)")), "invalid value: integer `65536`, expected u16");
    EXPECT_EQ(error_of(with(R"("context":-1)")), "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(error_of(with(R"("size_bytes":1.5)")), "invalid type: floating point `1.5`, expected u64");
    EXPECT_EQ(error_of(with(R"("layers":4294967296)")), "invalid value: integer `4294967296`, expected u32");
    // Null stands for absent only in optional members. A required boolean refuses it.
    EXPECT_EQ(error_of(R"({"pipeline_id":"p","model_name":"m","installed":null,"serving":true})"),
              "invalid type: null, expected a boolean");

    // A floating point member accepts a number written without a point. The retry time is the
    // largest u64; going through a double would round it up to 2^64, so the exact match shows that
    // it was read as an integer.
    auto v = json::read_text<ModelView>(with(R"("state_since":1760000000,"retry_at":18446744073709551615)"));
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(v->state_since, 1760000000.0);
    EXPECT_EQ(v->retry_at, 18446744073709551615u);
}

TEST(ModelViewReading, UnknownMembersAreSkipped) {
    // Names are matched with their case, so "Port" is unknown and its text value raises no type
    // error. The nested object is skipped as a whole.
    auto v = json::read_text<ModelView>(
        R"({"pipeline_id":"p","later":{"a":[1,2]},"model_name":"m","installed":true,"serving":true,"Port":"x"})");
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(v->port, std::nullopt);
}

TEST(ModelViewReading, ArrayFormNeedsTheFirstSixValues) {
    // The values go by position: pipeline id, model name, display name, alias, installed, serving,
    // then the port as the seventh. The optional ones in the middle need a null to hold their
    // place.
    auto v = json::read_text<ModelView>(R"(["p","m",null,null,true,false])");
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, model("p", "m", true, false));
    auto longer = json::read_text<ModelView>(R"(["p","m","Name","a",true,true,8100])");
    ASSERT_TRUE(longer) << longer.error().text();
    EXPECT_EQ(longer->display_name, "Name");
    EXPECT_EQ(longer->port, 8100);

    const std::string expected = ", expected struct ModelView with 24 elements";
    EXPECT_EQ(error_of("[]"), "invalid length 0" + expected);
    EXPECT_EQ(error_of(R"(["p"])"), "invalid length 1" + expected);
    // The length in the message is not the length of the array. After two values the display name
    // and alias are taken as absent, and reading stops at installed, which has index 4.
    EXPECT_EQ(error_of(R"(["p","m"])"), "invalid length 4" + expected);
    EXPECT_EQ(error_of(R"(["p","m",null,null,true])"), "invalid length 5" + expected);
    EXPECT_EQ(error_of("true"), "invalid type: boolean `true`, expected struct ModelView");
}

TEST(ModelViewReading, SettingsFollowTheirOwnRules) {
    auto with = [](const char* settings) {
        return std::string(R"({"pipeline_id":"p","model_name":"m","installed":true,"serving":true,"settings":)") +
               settings + "}";
    };
    // The capital "Context" is skipped as unknown, not refused as a duplicate, and the setting
    // that isn't given reads as false.
    auto v = json::read_text<ModelView>(with(R"({"context":8192,"keep_loaded":true,"Context":1})"));
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(v->settings, (ModelSettings{8192, false, true}));
    // A null means no settings, not settings with nothing in them.
    auto none = json::read_text<ModelView>(with("null"));
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_EQ(none->settings, std::nullopt);
    EXPECT_EQ(error_of(with(R"({"context":32768.5})")).rfind("invalid type: floating point", 0), 0u);
    // The rule against duplicates holds inside the nested object too.
    EXPECT_EQ(error_of(with(R"({"context":1,"context":2})")), "duplicate field `context`");
}

TEST(LoadStateText, BothWays) {
    // Goes to text and back for each listed state. The list is kept by hand, so a new state is
    // tested only once it is added here.
    for (LoadState s : {LoadState::Starting, LoadState::Loading, LoadState::Loaded, LoadState::Idle, LoadState::Failed})
        EXPECT_EQ(load_state_from_text(load_state_text(s)), s);
    EXPECT_EQ(load_state_text(LoadState::Failed), "failed");
    // Only the lower-case text is recognised; another spelling gives nothing.
    EXPECT_EQ(load_state_from_text("Failed"), std::nullopt);
    // The debug form uses the capitalised name, while JSON uses the lower-case "loading", so the
    // two texts can't stand in for each other.
    EXPECT_EQ(debug_string(std::optional<LoadState>(LoadState::Loading)), "Loading");
}

}  // namespace
}  // namespace strell_core::daemon::status
