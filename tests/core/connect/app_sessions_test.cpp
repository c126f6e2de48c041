/*
 * Checks the list of apps and their processes kept in sessions.json: dropping one app's entry,
 * reading a list that can't be parsed, and writing a new one. The calls that load or write the
 * list directly are made while holding app_sessions_lock(); the others are made without it.
 */
#include "core/connect/app_sessions.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/scoped_env.hpp"

namespace strell_core::connect {
namespace {

namespace fs = std::filesystem;
using state::AppSession;
using strell_test_support::read_text;
using strell_test_support::write_text;

class AppSessions : public ::testing::Test {
protected:
    strell_test_support::TempDir tmp_{"app-sessions"};
    fs::path dir_ = tmp_ / "state" / "connect";
    fs::path file_ = dir_ / "sessions.json";
};

TEST_F(AppSessions, ForgettingAnAppRewritesOnlyWhenItHadAnEntry) {
    // The first app has a process without a start time and an unknown member, which show what a
    // rewrite does: the time is written as null and the member is lost.
    write_text(file_, R"([{"app":"codex","processes":[{"pid":7,"started":1700000000},{"pid":8}],"x":1},)"
                      R"({"app":"claude","processes":[]}])");
    const std::string before = read_text(file_);

    ASSERT_TRUE(forget_app_sessions(dir_, "opencode"));
    EXPECT_EQ(read_text(file_), before);
    // Letter case counts: "Claude" is not the listed "claude", so the file stays as it was.
    ASSERT_TRUE(forget_app_sessions(dir_, "Claude"));
    EXPECT_EQ(read_text(file_), before);

    ASSERT_TRUE(forget_app_sessions(dir_, "claude"));
    EXPECT_EQ(read_text(file_), "[\n  {\n    \"app\": \"codex\",\n    \"processes\": [\n      {\n        \"pid\": 7,\n"
                                "        \"started\": 1700000000\n      },\n      {\n        \"pid\": 8,\n"
                                "        \"started\": null\n      }\n    ]\n  }\n]");
    ASSERT_TRUE(forget_app_sessions(dir_, "codex"));
    // With its last entry gone the file is removed, not left as an empty list.
    EXPECT_FALSE(fs::exists(file_));
}

TEST_F(AppSessions, AnUnreadableListReadsEmptyAndStays) {
    // Cut short, missing a needed member, followed by extra text, and an object instead of a list.
    for (const char* text : {"{", "[{\"app\":\"codex\"}]", "[] x", R"({"app":"codex","processes":[]})"}) {
        SCOPED_TRACE(text);
        write_text(file_, text);
        {
            std::lock_guard hold(app_sessions_lock());
            EXPECT_TRUE(load_app_sessions(dir_).empty());
        }
        ASSERT_TRUE(forget_app_sessions(dir_, "codex"));
        EXPECT_EQ(read_text(file_), text);
        EXPECT_TRUE(apps_in_session(dir_).empty());
    }
}

TEST_F(AppSessions, TheAppsInSessionAreTheOnesListedInOrder) {
    EXPECT_TRUE(apps_in_session(dir_).empty());
    {
        std::lock_guard hold(app_sessions_lock());
        // An app without processes still counts as listed.
        ASSERT_TRUE(write_app_sessions(dir_, std::vector<AppSession>{{"codex", {{1, std::nullopt}}}, {"claude", {}}}));
    }
    EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(apps_in_session(dir_), (std::vector<std::string>{"codex", "claude"}));

    // A folder where the list would go fails the write as an I/O error.
    fs::remove(file_);
    fs::create_directories(file_ / "inside");
    std::lock_guard hold(app_sessions_lock());
    auto r = write_app_sessions(dir_, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreErrorKind::Io);
}

}  // namespace
}  // namespace strell_core::connect
