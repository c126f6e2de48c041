/*
 * Checks how per-model settings are parsed, written, loaded from a data directory and stored back
 * into it. The record test works on text alone, while the file tests share a fixture whose root_
 * holds one settings file. A load turns a bad file into an empty map plus a warning. A store hands
 * the same trouble to its caller as an error and leaves the bytes on disk as they were.
 */
#include "core/state/model_settings.hpp"

#include <gtest/gtest.h>

#include "core/log/capture.hpp"
#include "core/settings/paths.hpp"
#include "tests/core/state/state_test_support.hpp"

namespace strell_core::state {
namespace {

using namespace strell_state_test;

// The load test finds the warning in the captured log by this text, so it has to follow the logged
// wording.
constexpr const char* kNotRead = "model settings not read; using none";

TEST(ModelSettingsRecord, WritesOnlyWhatIsSet) {
    // False and null members are left out on writing and unknown ones such as x are ignored. The
    // array form goes by position (context, fit_more_context, keep_loaded) and may stop early, so
    // [8192] sets the context alone.
    const std::pair<const char*, const char*> cases[] = {
        {"{}", "{}"},
        {R"({"context":null})", "{}"},
        {R"({"fit_more_context":false,"keep_loaded":true})", R"({"keep_loaded":true})"},
        {R"({"context":512,"fit_more_context":true,"x":[1]})", R"({"context":512,"fit_more_context":true})"},
        {"[8192]", R"({"context":8192})"},
        {"[null,true,true]", R"({"fit_more_context":true,"keep_loaded":true})"},
    };
    for (const auto& [input, output] : cases) {
        auto s = json::read_text<ModelSettings>(input);
        ASSERT_TRUE(s) << input << ": " << s.error().text();
        EXPECT_EQ(json::write_compact(*s), output) << input;
    }
    // A fourth element is one too many, and column 17 is where the 1 stands.
    auto too_long = json::read_text<ModelSettings>("[null,true,true,1]");
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().text(), "trailing characters at line 1 column 17");
}

class ModelSettingsFile : public DataRoot {
protected:
    fs::path file() const { return paths::model_settings_file(root_); }
};

TEST_F(ModelSettingsFile, LoadFallsBackToNoneWithOneWarning) {
    log::Capture logs{"strell_core::state::model_settings"};
    // Having no directory or no settings file yet is an ordinary state, so neither may log.
    EXPECT_TRUE(load_model_settings(root_ / "nowhere").empty());
    EXPECT_TRUE(load_model_settings(root_).empty());
    EXPECT_EQ(logs.count(kNotRead), 0u);

    // Loading doesn't apply the range that storing enforces: 512 and 2000000 both come through,
    // and the empty entry a stays in the map.
    write_file(file(), R"({"a":{},"b":{"context":512},"c":{"context":2000000,"keep_loaded":true}})");
    ModelSettingsMap map = load_model_settings(root_);
    EXPECT_EQ(map.size(), 3u);
    EXPECT_TRUE(map.at("a").empty());
    EXPECT_EQ(map.at("b").context, 512u);
    EXPECT_EQ(map.at("c").context, 2000000u);

    // One bad entry costs the whole map: b is fine in the first case, yet nothing is loaded.
    const std::pair<const char*, const char*> bad[] = {
        {R"({"a":{"context":-1},"b":{}})", "invalid value: integer `-1`, expected u32 at line 1 column 18"},
        {R"({"a":{"context":32768.5}})", "invalid type: floating point `32768.5`, expected u32 at line 1 column 23"},
        {"[]", "invalid type: sequence, expected a map at line 1 column 0"},
    };
    for (const auto& [content, error] : bad) {
        logs.clear();
        write_file(file(), content);
        EXPECT_TRUE(load_model_settings(root_).empty()) << content;
        EXPECT_EQ(logs.count(kNotRead), 1u) << content;
        EXPECT_TRUE(logs.contains(log::Level::Warn, kNotRead, {{"error", "json: " + file().string() + ": " + error}}))
            << logs.text();
        EXPECT_EQ(read_file(file()), content) << "left as it is";
    }
}

TEST_F(ModelSettingsFile, StoreChecksTheRangeAndRemovesEmptySettings) {
    ASSERT_TRUE(store_model_settings(root_, "p1", ModelSettings{4096, true, false}));
    EXPECT_EQ(read_file(file()), "{\n  \"p1\": {\n    \"context\": 4096,\n    \"fit_more_context\": true\n  }\n}");
    ASSERT_TRUE(store_model_settings(root_, "p2", ModelSettings{std::nullopt, false, true}));
    // Taken after two good stores, so a refused store can be shown to touch neither p1 nor p2.
    const std::string before = read_file(file());

    // The limits themselves, 1024 and 1048576, are accepted below, so 1023 and 1048577 are the
    // nearest refused values.
    for (std::uint32_t context : {512u, 1023u, 1048577u}) {
        auto refused = store_model_settings(root_, "p1", ModelSettings{context, false, false});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(), "context size " + std::to_string(context) + " is outside 1K to 1024K");
        EXPECT_EQ(read_file(file()), before);
    }
    ASSERT_TRUE(store_model_settings(root_, "p3", ModelSettings{1024, false, false}));
    ASSERT_TRUE(store_model_settings(root_, "p3", ModelSettings{1048576, false, false}));

    // Settings with nothing set take the entry out of the file instead of leaving an empty one.
    ASSERT_TRUE(store_model_settings(root_, "p1", ModelSettings{}));
    ModelSettingsMap map = load_model_settings(root_);
    EXPECT_FALSE(map.contains("p1"));
    EXPECT_EQ(map.at("p2"), (ModelSettings{std::nullopt, false, true}));
    EXPECT_EQ(map.at("p3").context, 1048576u);
}

// Going on from an empty map here would wipe the settings of every other model, so an existing
// file that can't be read stops the store.
TEST_F(ModelSettingsFile, StoreRefusesToOverwriteAnUnreadableFile) {
    write_file(file(), "{not json");
    auto r = store_model_settings(root_, "p1", ModelSettings{4096, false, false});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreErrorKind::Json);
    // Said to whoever asked for the change: the text names the file.
    EXPECT_EQ(r.error().to_string(), "json: " + file().string() + ": key must be a string at line 1 column 2");
    EXPECT_EQ(read_file(file()), "{not json");

    fs::remove(file());
    // A directory in the file's place makes the reading fail before any parsing, which gives the
    // Io kind instead of Json.
    fs::create_directory(file());
    auto io = store_model_settings(root_, "p1", ModelSettings{4096, false, false});
    ASSERT_FALSE(io);
    EXPECT_EQ(io.error().kind(), CoreErrorKind::Io);
    EXPECT_EQ(io.error().to_string(), "io: couldn't read " + file().string() + ": Is a directory");
}

}  // namespace
}  // namespace strell_core::state
