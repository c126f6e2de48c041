/*
 * Exercises the small files the daemon keeps: the writer that replaces a file whole, the
 * remembered tables of load times and model names, and the rules for asking a catalogue for names
 * and taking in its answers. The save functions return a value that is true on failure, so
 * ASSERT_FALSE around a write means it succeeded. File tests work in a TempDir of their own, and
 * the asking tests pass in the time, so nothing waits on a real clock.
 */
#include "core/daemon/status/status_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/log/capture.hpp"
#include "core/settings/paths.hpp"
#include "tests/core/daemon/status/fixture.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::daemon::status {
namespace {

namespace fs = std::filesystem;
using status_fixture::bare_device;
using status_fixture::busy_device;
using status_fixture::read_file;
using strell_test_support::TempDir;

void put(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the caller reads it.
    std::ofstream(p, std::ios::binary) << content;
}

// Searches subfolders as well, since a temporary file may be left beside a target deeper in the
// tree.
std::vector<std::string> temp_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().extension() == ".tmp") out.push_back(e.path().string());
    return out;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // The mask removes the file type bits and keeps the permission, set-id and sticky bits, so the
    // result compares directly with an octal mode.
    return st.st_mode & 07777;
}

TEST(WriteFileUnflushed, ReplacesWholeKeepsTheModeAndLeavesNoTemporaryFile) {
    TempDir dir;
    const fs::path target = dir.path() / "deeper" / "status.json";
    // The folder "deeper" does not exist yet, so the writer has to create it. A new file gets mode
    // 0600.
    ASSERT_FALSE(write_file_unflushed(target, "first"));
    EXPECT_EQ(read_file(target), "first");
    EXPECT_EQ(mode_of(target), 0600u);

    // Changes the mode between two writes: the replacement must take over 0640 from the existing
    // file and not fall back to the 0600 of a new one.
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    ASSERT_FALSE(write_file_unflushed(target, "second, longer"));
    EXPECT_EQ(read_file(target), "second, longer");
    EXPECT_EQ(mode_of(target), 0640u);

    // A folder in the target's place: the write fails and cleans up.
    const fs::path blocked = dir.path() / "blocked";
    fs::create_directories(blocked / "inside");
    EXPECT_TRUE(write_file_unflushed(blocked, "x"));
    EXPECT_TRUE(fs::is_directory(blocked));
    EXPECT_TRUE(temp_files(dir.path()).empty());
}

TEST(RememberedTables, ReadLenientlyAsEmpty) {
    TempDir root;
    EXPECT_TRUE(load_load_times(root.path()).empty());  // missing
    EXPECT_TRUE(load_model_names(root.path()).empty());

    // One bad entry empties the whole table: with "p2" holding a string, the valid 12.5 for "p1"
    // is not kept either. Text after the closing brace also counts as bad.
    const std::vector<std::string> bad = {"", "[]", "{", R"({"p1":12.5,"p2":"slow"})", R"({"p1":1} {})", "null"};
    for (const std::string& text : bad) {
        put(load_times_file(root.path()), text);
        put(model_names_file(root.path()), text);
        EXPECT_TRUE(load_load_times(root.path()).empty()) << text;
        EXPECT_TRUE(load_model_names(root.path()).empty()) << text;
    }

    // Surrounding whitespace is accepted, and the integer 30 reads as 30.0.
    put(load_times_file(root.path()), " {\"p1\": 12.5, \"p2\": 30}\n");
    EXPECT_EQ(load_load_times(root.path()), (LoadTimes{{"p1", 12.5}, {"p2", 30.0}}));
    put(model_names_file(root.path()), R"({"p1":"Qwen Coder"})");
    EXPECT_EQ(load_model_names(root.path()), (ModelNames{{"p1", "Qwen Coder"}}));
}

TEST(RememberedTables, SavedWholeAsPrettyJson) {
    TempDir root;
    // Neither of these entries may survive the save, because the table replaces the file and is
    // not merged into it.
    put(load_times_file(root.path()), R"({"old":1.0,"other":2.0})");
    ASSERT_FALSE(save_load_times(root.path(), LoadTimes{{"p1", 12.5}, {"p2", 30.0}}));
    // A whole number keeps its ".0" when written, and the text ends without a newline.
    EXPECT_EQ(read_file(load_times_file(root.path())), "{\n  \"p1\": 12.5,\n  \"p2\": 30.0\n}");
    ASSERT_FALSE(save_model_names(root.path(), ModelNames{}));
    EXPECT_EQ(read_file(model_names_file(root.path())), "{}");
    ASSERT_FALSE(save_model_names(root.path(), ModelNames{{"p1", "Qwen"}}));
    EXPECT_EQ(load_model_names(root.path()), (ModelNames{{"p1", "Qwen"}}));
    EXPECT_TRUE(temp_files(root.path()).empty());
}

TEST(RememberedTables, AFailedSaveIsLoggedAtDebugLevel) {
    TempDir root;
    // A plain file where the folder belongs makes both saves fail, even for a user whom permission
    // bits would not stop.
    put(root.path() / "state", "a file, not a folder");
    // The capture has to exist before the saves to see their messages. The two failures are logged
    // under different targets, which the checks below tell apart.
    log::Capture logs{"strell_core::daemon"};
    EXPECT_TRUE(save_load_times(root.path(), LoadTimes{{"p", 1.0}}));
    EXPECT_TRUE(save_model_names(root.path(), ModelNames{{"p", "n"}}));
    const auto times = logs.find(log::Level::Debug, "load times not saved");
    ASSERT_TRUE(times) << logs.text();
    EXPECT_EQ(times->target, "strell_core::daemon::model_runtime");
    EXPECT_NE(times->field("error"), nullptr);
    const auto names = logs.find(log::Level::Debug, "model names not saved");
    ASSERT_TRUE(names) << logs.text();
    EXPECT_EQ(names->target, "strell_core::daemon::status");
}

TEST(CatalogueNames, TrimmedEmptySkippedSameNameNoChange) {
    ModelNames table{{"p1", "Qwen"}};
    // The result says whether the table changed. The name for "p1" equals the stored one once
    // trimmed, and the other two are blank, so nothing is added and the answer is false.
    EXPECT_FALSE(apply_catalogue_names(table, {{"p1", "  Qwen\t"}, {"p2", "   "}, {"p3", ""}}));
    EXPECT_EQ(table, (ModelNames{{"p1", "Qwen"}}));
    EXPECT_TRUE(apply_catalogue_names(table, {{"p2", " Llama 3 "}, {"p1", "Qwen 2.5"}}));
    EXPECT_EQ(table, (ModelNames{{"p1", "Qwen 2.5"}, {"p2", "Llama 3"}}));
    // Invalid UTF-8 is replaced; the same bytes again change nothing.
    EXPECT_TRUE(apply_catalogue_names(table, {{"p3", "Small \xff model"}}));
    // The bytes EF BF BD are the UTF-8 form of U+FFFD, the replacement character. The stored name
    // is compared after replacement, which is why the repeated call reports no change.
    EXPECT_EQ(table["p3"], "Small \xEF\xBF\xBD model");
    EXPECT_FALSE(apply_catalogue_names(table, {{"p3", "Small \xff model"}}));
}

TEST(CatalogueQuestions, AskEachMissingNameAtMostOnceInFiveMinutes) {
    using std::chrono::seconds;
    // A fixed point in time makes the borders at 299 and 300 seconds exact.
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(10);
    const std::vector<std::string> ids = {"p1", "p2", "p3"};
    const ModelNames names{{"p2", "Known"}};
    CatalogueAsks asks;

    EXPECT_TRUE(ask_catalogue_names(asks, false, true, false, ids, names, t0).empty());
    // "p2" already has a name and is left out. This call also records the time of asking for "p1"
    // and "p3", which holds them back at 299 seconds and lets them through at 300.
    EXPECT_EQ(ask_catalogue_names(asks, true, true, false, ids, names, t0), (std::vector<std::string>{"p1", "p3"}));
    EXPECT_TRUE(ask_catalogue_names(asks, true, true, false, ids, names, t0 + seconds(299)).empty());
    EXPECT_EQ(ask_catalogue_names(asks, true, true, false, ids, names, t0 + seconds(300)),
              (std::vector<std::string>{"p1", "p3"}));

    // Asked 10 s before a disconnection: asked again on the first pass after it.
    EXPECT_TRUE(ask_catalogue_names(asks, false, true, false, ids, names, t0 + seconds(310)).empty());
    // Only 20 seconds have passed since the last question at 300, well inside the five minutes.
    // The unreachable pass in between is what allows asking again.
    EXPECT_EQ(ask_catalogue_names(asks, true, true, false, ids, names, t0 + seconds(320)),
              (std::vector<std::string>{"p1", "p3"}));
}

TEST(CatalogueQuestions, NothingWithoutIdentityOrWhileRemoved) {
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(10);
    CatalogueAsks asks;
    // Neither of these two refused passes may count as a question, or the last call, at the same
    // t0, would return nothing. The connection is still noted as reachable.
    EXPECT_TRUE(ask_catalogue_names(asks, true, true, true, {"p1"}, {}, t0).empty());
    EXPECT_TRUE(ask_catalogue_names(asks, true, false, false, {"p1"}, {}, t0).empty());
    EXPECT_TRUE(asks.was_reachable);
    EXPECT_EQ(ask_catalogue_names(asks, true, true, false, {"p1"}, {}, t0), (std::vector<std::string>{"p1"}));
}

TEST(TablePaths, InTheStateFolder) {
    EXPECT_EQ(load_times_file("/r"), fs::path("/r/state/load-times.json"));
    EXPECT_EQ(model_names_file("/r"), fs::path("/r/state/model-names.json"));
}

}  // namespace
}  // namespace strell_core::daemon::status
