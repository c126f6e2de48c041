/*
 * Checks three helpers around config files on real scratch folders: clearing away folders that
 * were made for a file, listing files by extension, and loading a config and applying a list of
 * edits in one call. The folder tests build a small tree, run the helper and look at what is left.
 * The edit tests compare the rendered text of the returned document, or the first error.
 */
#include "core/connect/config_helpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json/node.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::connect {
namespace {

namespace fs = std::filesystem;
using strell_test_support::TempDir;
using strell_test_support::write_text;

TEST(RemoveCreatedDirs, GoesInnermostFirstAsFarAsEachIsEmpty) {
    struct Case {
        const char* what;
        std::optional<std::string> created;  // below the scratch folder
        std::vector<std::string> foreign;    // other files, below the scratch folder
        std::vector<std::string> left;       // the folders that stay
    };
    // The walk starts at the file's own folder and goes up to the created folder, that one
    // included, removing each while it is empty. With notes.txt in A/B, C goes, B isn't empty, and
    // the walk ends there, so A stays too. With A/B/C as the created folder only C goes, though B
    // is then empty.
    const std::vector<Case> cases = {
        {"all three go", "A", {}, {}},
        {"a foreign file stops the walk after the empty folder below it", "A", {"A/B/notes.txt"}, {"A", "A/B"}},
        {"a created folder that is the file's own", "A/B/C", {}, {"A", "A/B"}},
        {"a created folder that is no ancestor touches nothing", "X", {}, {"A", "A/B", "A/B/C"}},
        {"no created folder touches nothing", std::nullopt, {}, {"A", "A/B", "A/B/C"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp("created-dirs");
        fs::create_directories(tmp / "A/B/C");
        fs::create_directories(tmp / "X");
        for (const auto& f : c.foreign) write_text(tmp / f, "theirs");
        // The journal removes the file before it removes its folders.
        const fs::path file = tmp / "A/B/C/settings.json";
        std::optional<fs::path> created;
        if (c.created) created = tmp / *c.created;
        remove_created_dirs(file, created);
        std::vector<std::string> left;
        for (const char* d : {"A", "A/B", "A/B/C"})
            if (fs::exists(tmp / d)) left.push_back(d);
        EXPECT_EQ(left, c.left);
        // X is empty in every case, so it would go if the helper removed the created folder
        // without checking that the file lies below it.
        EXPECT_TRUE(fs::exists(tmp / "X"));
        for (const auto& f : c.foreign) EXPECT_TRUE(fs::exists(tmp / f));
    }
}

TEST(RemoveCreatedDirs, ComparesPathsByComponentAndPassesOverFoldersAlreadyGone) {
    TempDir tmp("created-dirs");
    fs::create_directories(tmp / "A");
    // A/B/C was never made (or is gone): the walk goes on to A.
    remove_created_dirs(tmp / "A/B/C/settings.json", fs::path((tmp / "A").string() + "/"));
    // The created folder was passed with a slash at its end and still has to match A.
    EXPECT_FALSE(fs::exists(tmp / "A"));
    // "AB" isn't below "A".
    fs::create_directories(tmp / "AB/C");
    // As plain text the path does start with that of A, so a comparison of strings would wrongly
    // take the empty folders AB/C and AB.
    remove_created_dirs(tmp / "AB/C/f.json", tmp / "A");
    EXPECT_TRUE(fs::exists(tmp / "AB/C"));
}

TEST(ListFilesWithExtension, MatchesTheExactExtensionInListingOrder) {
    TempDir tmp("list-ext");
    // Just x.tmp and z.a.tmp match: .tmp is a name without an extension, and the case of x.TMP
    // differs.
    for (const char* name : {"x.tmp", "x.TMP", ".tmp", "y.tmp.json", "z.a.tmp", "tmp", "w.tmpx"}) write_text(tmp / name, "");
    auto found = list_files_with_extension(tmp.path(), "tmp");
    std::vector<std::string> names;
    for (const auto& p : found) {
        EXPECT_EQ(p.parent_path(), tmp.path());
        names.push_back(p.filename().string());
    }
    // The order of a directory listing isn't specified, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"x.tmp", "z.a.tmp"}));
    // A folder that is missing, or a path that is a file, gives an empty list and no exception.
    EXPECT_TRUE(list_files_with_extension(tmp / "missing", "tmp").empty());
    EXPECT_TRUE(list_files_with_extension(tmp / "x.tmp", "tmp").empty());
}

TEST(EditAppConfigValue, AppliesEditsInOrderOrGivesTheFirstFailure) {
    // No edits: the loaded document.
    auto same = edit_app_config_value("a = 1 # one", "config.toml", std::nullopt, {});
    ASSERT_TRUE(same);
    EXPECT_EQ(config_doc_text(*same), "a = 1 # one");
    auto fresh = edit_app_config_value(std::nullopt, "opencode.json", "https://opencode.ai/config.json",
                                       std::vector<ConfigEdit>{{{"model"}, "m"}});
    ASSERT_TRUE(fresh);
    // The schema member is there before the edits are applied, so model lands after it.
    EXPECT_EQ(config_doc_text(*fresh), "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"model\": \"m\"\n}\n");

    // The first edit works and makes a the number 2; the second then fails because a can't be
    // stepped through. The caller gets that error and no partly edited document.
    const std::vector<ConfigEdit> edits = {{{"a"}, 2}, {{"a", "b"}, 3}, {{"c"}, 4}};
    auto failed = edit_app_config_value("a = 1", "config.toml", std::nullopt, edits);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "config key a isn't a table");
    EXPECT_EQ(edit_app_config_value("a = ", "config.toml", std::nullopt, edits).error().code(), "config_unreadable");
}

}  // namespace
}  // namespace strell_core::connect
