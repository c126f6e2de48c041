/*
 * Checks the list of paused apps kept in paused.json by working on real files under a temporary
 * folder. Tests either plant raw JSON and load it, or save a list while holding the connect lock
 * and compare what lands on disk, so reading and writing are pinned separately. Log events are
 * captured as well, which lets a test demand silence just as it can demand a warning.
 */
#include "core/connect/paused.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/log/capture.hpp"
#include "tests/support/connect_lock_hold.hpp"
#include "tests/support/scoped_env.hpp"

using strell_test_support::hold_connect_lock;

namespace strell_core::connect {
namespace {

namespace fs = std::filesystem;
using log::Level;
using strell_test_support::read_text;
using strell_test_support::write_text;

// The damaged-list test looks the warning up by this text, so a rewording of the logged message
// has to be made here too.
constexpr std::string_view kUnreadable = "the list of apps to tick again when a model serves can't be read; it's kept";

// Each test runs on a fresh instance and so starts without a list. The order of the members
// matters: dir_ is built from tmp_, and file_ from dir_.
class PausedList : public ::testing::Test {
protected:
    strell_test_support::TempDir tmp_{"paused"};
    fs::path dir_ = tmp_ / "state" / "connect";
    fs::path file_ = dir_ / "paused.json";
    log::Capture logs_{"strell_core::connect"};
};

TEST_F(PausedList, StoredFormReadsBackAndLeavesOutWhatIsAbsent) {
    // Covers null, missing and unknown members at once: a null project, no files in the first
    // entry, no model or context in the second, and the strays "extra" and "x".
    write_text(file_, R"([{"tool":"codex","project":null,"model":"qwen","context":8192,"extra":1},)"
                      R"({"tool":"claude","files":[{"path":"/h/.claude/settings.json","part":"code","x":0},)"
                      R"({"path":"/h/c.json","part":null}],"project":"/src/p"}])");
    const std::vector<Paused> list = load_paused(dir_);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list[0].files.empty());
    EXPECT_EQ(list[0].context, 8192u);
    ASSERT_EQ(list[1].files.size(), 2u);
    EXPECT_EQ(list[1].files[0].part, "code");
    // A null part reads the same as one that isn't there.
    EXPECT_FALSE(list[1].files[1].part);

    ASSERT_TRUE(save_paused(hold_connect_lock(dir_), dir_, list));
    // What was loaded is saved unchanged, so this text shows what a round trip drops (nulls,
    // "extra", "x") and that the member order is fixed: "project" comes before "files" although it
    // was stored after it.
    EXPECT_EQ(read_text(file_),
              "[\n  {\n    \"tool\": \"codex\",\n    \"model\": \"qwen\",\n    \"context\": 8192\n  },\n"
              "  {\n    \"tool\": \"claude\",\n    \"project\": \"/src/p\",\n    \"files\": [\n"
              "      {\n        \"path\": \"/h/.claude/settings.json\",\n        \"part\": \"code\"\n      },\n"
              "      {\n        \"path\": \"/h/c.json\"\n      }\n    ]\n  }\n]");
    EXPECT_TRUE(any_paused_apps(dir_));

    // The byte 0xfe can't occur in UTF-8, so this project has no JSON form and the save has to
    // fail rather than store an altered path.
    Paused not_text{"codex", std::string("/src/\xfe"), {}, {}, {}};
    auto refused = save_paused(hold_connect_lock(dir_), dir_, std::vector{not_text});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), CoreErrorKind::Json);

    // An empty list is stored as no file at all, not as "[]".
    ASSERT_TRUE(save_paused(hold_connect_lock(dir_), dir_, {}));
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_TRUE(load_paused(dir_).empty());
    EXPECT_FALSE(any_paused_apps(dir_));
    // A list the agent makes afresh is for its user only.
    ASSERT_TRUE(save_paused(hold_connect_lock(dir_), dir_, list));
    EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(logs_.events().empty()) << logs_.text();

    // A list that can't be written or removed (a full disk, or a folder in
    // its place) says which file it is.
    fs::remove(file_);
    // The child folder keeps paused.json from being an empty directory, which a call such as
    // fs::remove could delete, so the removal case fails too.
    fs::create_directories(file_ / "in the way");
    // The full list takes the writing path and the empty one the removing path; each has its own
    // message.
    for (const std::vector<Paused>& next : {list, std::vector<Paused>{}}) {
        auto failed = save_paused(hold_connect_lock(dir_), dir_, next);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind(), CoreErrorKind::Io);
        EXPECT_NE(failed.error().to_string().find(next.empty() ? "couldn't remove " : "couldn't write "),
                  std::string::npos)
            << failed.error();
        EXPECT_NE(failed.error().to_string().find("paused.json: "), std::string::npos) << failed.error();
    }
}

TEST_F(PausedList, AnUnparsableListIsKeptAsDamagedWithOneWarning) {
    // An older damaged copy is already there, to show that the newer one replaces it.
    write_text(dir_ / "paused.damaged", "older");
    write_text(file_, "{");
    EXPECT_TRUE(load_paused(dir_).empty());
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_EQ(read_text(dir_ / "paused.damaged"), "{");
    const auto warning = logs_.find(Level::Warn, kUnreadable);
    ASSERT_TRUE(warning) << logs_.text();
    ASSERT_NE(warning->field("error"), nullptr);
    EXPECT_FALSE(warning->field("error")->empty());

    // The bad file has been moved aside by now, so this look finds nothing and the count of events
    // stays at one.
    EXPECT_FALSE(any_paused_apps(dir_));
    EXPECT_EQ(logs_.events().size(), 1u) << logs_.text();
}

TEST_F(PausedList, ForgettingAnAppTakesOnlyItsEntryForTheWholeApp) {
    // The first entry belongs to a project; the second has none and stands for the whole app.
    const std::vector<Paused> list = {
        {"codex", std::string("/src/p"), {}, {}, {}},
        {"opencode", {}, std::string("m"), {}, {}},
    };
    ASSERT_TRUE(save_paused(hold_connect_lock(dir_), dir_, list));
    const std::string before = read_text(file_);
    const auto mtime = fs::last_write_time(file_);

    // The outer result says whether the call worked, the inner bool whether an entry went.
    // Comparing the time as well as the text tells an untouched file from one rewritten with the
    // same content.
    auto project_only = forget_paused_app(hold_connect_lock(dir_), dir_, "codex");
    ASSERT_TRUE(project_only);
    EXPECT_FALSE(*project_only);
    EXPECT_EQ(read_text(file_), before);
    EXPECT_EQ(fs::last_write_time(file_), mtime);

    auto forgotten = forget_paused_app(hold_connect_lock(dir_), dir_, "opencode");
    ASSERT_TRUE(forgotten);
    EXPECT_TRUE(*forgotten);
    EXPECT_EQ(load_paused(dir_), std::vector<Paused>{list[0]});

    ASSERT_TRUE(save_paused(hold_connect_lock(dir_), dir_, std::vector<Paused>{list[1]}));
    ASSERT_TRUE(forget_paused_app(hold_connect_lock(dir_), dir_, "opencode"));
    EXPECT_FALSE(fs::exists(file_));

    // With a project, that project's entry alone, its folder compared as a path.
    ASSERT_TRUE(save_paused(hold_connect_lock(dir_), dir_, list));
    auto other = forget_paused_app(hold_connect_lock(dir_), dir_, "codex", fs::path("/src/q"));
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);
    // Paths compare element by element, so "/src//p" equals the stored "/src/p" although the
    // strings differ.
    auto project = forget_paused_app(hold_connect_lock(dir_), dir_, "codex", fs::path("/src//p"));
    ASSERT_TRUE(project);
    EXPECT_TRUE(*project);
    EXPECT_EQ(load_paused(dir_), std::vector<Paused>{list[1]});
}

}  // namespace
}  // namespace strell_core::connect
