#include "core/serve/refusals.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "core/log/capture.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace sv = strell_core::serve;
namespace fs = std::filesystem;
using strell_core::log::Capture;
using strell_core::log::Level;
using strell_test_support::TempDir;
using strell_test_support::read_text;
using strell_test_support::write_text;
using Names = std::vector<std::string_view>;

constexpr std::string_view kList = R"({"fetched":"2024-05-01","providers":{"openai":["o1","o3"],"anthropic":["c"]}})";

struct Refusals : ::testing::Test {
    TempDir dir{"refusals"};
    fs::path state = dir / "state";
    fs::path learned_file() const { return state / "refused-settings.json"; }
    fs::path list_file() const { return state / "refused-settings-list.json"; }
};

TEST_F(Refusals, CombinesTheListAndTheLearnedSettingsInTheFixedOrder) {
    sv::RefusedSettings store(state);
    ASSERT_TRUE(sv::save_refused_settings_list(store, kList));
    sv::save_refused_settings(store, "openai", "o1", "top_k");
    sv::save_refused_settings(store, "openai", "o1", "seed");  // not one the store gives out
    sv::save_refused_settings(store, "openai", "gpt", "presence_penalty");
    sv::save_refused_settings(store, "openai", "gpt", "top_p");

    struct Case {
        std::string_view provider, model;
        Names want;
    };
    for (const Case& c : std::vector<Case>{
             {"openai", "o1", {"temperature", "top_p", "top_k"}},
             {"openai", "gpt", {"top_p", "presence_penalty"}},
             {"openai", "c", {}},           // listed under another provider
             {"anthropic", "c", {"temperature", "top_p"}},
             {"openai", "O1", {}},          // model names are case-sensitive
             {"OpenAI", "o1", {}},
             {"mistral", "x", {}},
         }) {
        SCOPED_TRACE(std::string(c.provider) + "/" + std::string(c.model));
        EXPECT_EQ(sv::settings_refused_by(store, c.provider, c.model), c.want);
    }
    EXPECT_EQ(sv::read_refused_settings(store), "2024-05-01");
}

TEST_F(Refusals, ALearnedNameIsWrittenOnceAndSurvivesARestart) {
    {
        sv::RefusedSettings store(state);
        sv::load_refused_settings(store);  // nothing there yet
        sv::save_refused_settings(store, "openai", "o1", "top_p");
        const std::string first = read_text(learned_file());
        EXPECT_EQ(first, "{\n  \"openai/o1\": [\n    \"top_p\"\n  ]\n}");

        // The same name again does not write: a file changed meanwhile stays.
        write_text(learned_file(), "changed elsewhere");
        sv::save_refused_settings(store, "openai", "o1", "top_p");
        EXPECT_EQ(read_text(learned_file()), "changed elsewhere");

        sv::save_refused_settings(store, "openai", "o1", "temperature");
        sv::save_refused_settings(store, "deepseek", "r1", "frequency_penalty");
    }
    sv::RefusedSettings restarted(state);
    sv::load_refused_settings(restarted);
    EXPECT_EQ(sv::settings_refused_by(restarted, "openai", "o1"), (Names{"temperature", "top_p"}));
    EXPECT_EQ(sv::settings_refused_by(restarted, "deepseek", "r1"), (Names{"frequency_penalty"}));
}

TEST_F(Refusals, ANewerListReplacesTheWholeListAndIsKept) {
    sv::RefusedSettings store(state);
    ASSERT_TRUE(sv::save_refused_settings_list(store, kList));
    EXPECT_EQ(read_text(list_file()),
              "{\n  \"fetched\": \"2024-05-01\",\n  \"providers\": {\n    \"anthropic\": [\n      \"c\"\n    ],\n"
              "    \"openai\": [\n      \"o1\",\n      \"o3\"\n    ]\n  }\n}");

    struct Case {
        const char* name;
        std::string_view body;
        bool taken;
    };
    for (const Case& c : std::vector<Case>{
             {"same version", R"({"fetched":"2024-05-01","providers":{"openai":["x"]}})", false},
             {"older version", R"({"fetched":"2024-04-30","providers":{"openai":["x"]}})", false},
             {"a prefix is older", R"({"fetched":"2024-05-0","providers":{"openai":["x"]}})", false},
             {"no version", R"({"fetched":"","providers":{"openai":["x"]}})", false},
             {"no providers", R"({"fetched":"2025","providers":{}})", false},
             {"not a list", R"({"fetched":2025,"providers":{"openai":["x"]}})", false},
             {"not JSON", "<html>", false},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sv::save_refused_settings_list(store, c.body), c.taken);
        EXPECT_EQ(sv::read_refused_settings(store), "2024-05-01");
    }

    ASSERT_TRUE(sv::save_refused_settings_list(store, R"({"fetched":"2024-05-01b","providers":{"openai":["o3"]}})"));
    EXPECT_EQ(sv::settings_refused_by(store, "openai", "o1"), Names{});
    EXPECT_EQ(sv::settings_refused_by(store, "anthropic", "c"), Names{});
    EXPECT_EQ(sv::settings_refused_by(store, "openai", "o3"), (Names{"temperature", "top_p"}));

    sv::RefusedSettings restarted(state);
    sv::load_refused_settings(restarted);
    EXPECT_EQ(sv::read_refused_settings(restarted), "2024-05-01b");
    EXPECT_EQ(sv::settings_refused_by(restarted, "openai", "o3"), (Names{"temperature", "top_p"}));
}

TEST_F(Refusals, DamagedFilesLoadAsEmpty) {
    for (std::string_view damaged : {"", "{", "[]", R"({"openai/o1":"top_p"})"}) {
        SCOPED_TRACE(damaged);
        write_text(learned_file(), damaged);
        write_text(list_file(), damaged);
        sv::RefusedSettings store(state);
        sv::load_refused_settings(store);
        EXPECT_TRUE(store.learned().empty());
        EXPECT_EQ(store.list(), sv::RefusedList{});
    }
    // One damaged file does not take the other with it.
    write_text(learned_file(), "{not json");
    write_text(list_file(), kList);
    sv::RefusedSettings store(state);
    sv::load_refused_settings(store);
    EXPECT_EQ(sv::read_refused_settings(store), "2024-05-01");
}

TEST_F(Refusals, AFailedWriteIsLoggedAndTheChangeKept) {
    write_text(state, "a file where the folder should be");
    Capture logs{"strell_core::serve::refusals"};
    sv::RefusedSettings store(state);
    sv::save_refused_settings(store, "openai", "o1", "top_p");
    EXPECT_TRUE(sv::save_refused_settings_list(store, kList));
    EXPECT_EQ(logs.count("refused settings not kept"), 2u) << logs.text();
    EXPECT_EQ(sv::settings_refused_by(store, "openai", "o1"), (Names{"temperature", "top_p"}));
}

TEST(RefusalsWithoutFolder, KeepsEverythingInMemory) {
    sv::RefusedSettings store(std::nullopt);
    sv::load_refused_settings(store);
    sv::save_refused_settings(store, "openai", "o1", "top_k");
    EXPECT_TRUE(sv::save_refused_settings_list(store, kList));
    EXPECT_EQ(sv::settings_refused_by(store, "openai", "o1"), (Names{"temperature", "top_p", "top_k"}));
}

}  // namespace
