/*
 * Replaces files by path, also while the file is a running program, and checks the content, mode
 * and time of the result. The functions under test give back an error that is true on failure, so
 * ASSERT_FALSE around a call means that it has to succeed. The new bytes pass through a side file
 * next to the target, and names_in lists the folder to show that none stays behind.
 */
#include "core/platform/replace_in_use.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/platform/process.hpp"
#include "tests/core/platform/proc_fixture.hpp"
#include "tests/support/engine_stand_ins.hpp"

namespace strell_core::platform {
namespace {

using testing::read_text;
using strell_test_support::write_text;  // makes missing folders
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using WallClock = std::chrono::system_clock;

// The odd 250 nanoseconds show whether the full precision is kept: a time cut to seconds or
// microseconds would lose them.
const WallClock::time_point kWhen = WallClock::time_point(std::chrono::seconds(1'600'000'000) + std::chrono::nanoseconds(250));

struct stat stat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // directory_iterator gives its entries in no fixed order, so the names are sorted to be
    // comparable with a list.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ReplaceFileInUse, CreatesOrReplacesKeepingTheModeAndSettingTheTime) {
    testing::TempDir dir;
    const fs::path target = dir / "tarnwick";
    ASSERT_FALSE(replace_file_in_use(target, "first", kWhen));
    EXPECT_EQ(read_text(target), "first");
    auto st = stat_of(target);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 250);

    ::chmod(target.c_str(), 0700);
    // The target now has mode 0700, unlike the 0755 a new file gets, so the check below can tell a
    // kept mode from a fresh one.
    ASSERT_FALSE(replace_file_in_use(target, "second", kWhen + std::chrono::seconds(5)));
    EXPECT_EQ(read_text(target), "second");
    st = stat_of(target);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'005);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"tarnwick"});
}

TEST(ReplaceFileInUse, RunningProgramGoesOnWhileItsPathGetsTheNewFile) {
    testing::TempDir dir;
    const fs::path target = dir / "tarnwick";
    // A real executable and not a script: Linux refuses to open a running executable for writing,
    // so a replacement that wrote into the file in place would fail here.
    fs::copy_file(strell_test_support::support_program("strell_installed_stand_in"), target);
    Command cmd(target);
    cmd.env["STAND_IN_STAY"] = "1";
    auto running = spawn(cmd);
    ASSERT_TRUE(running);
    // A sanitized stand-in can take many seconds to start on a loaded machine.
    ASSERT_TRUE(testing::wait_for_line(dir / "calls.txt", std::chrono::seconds(60)));

    const fs::path source = dir / "new-program";
    write_text(source, "#!/bin/sh\nexit 0\n");
    ASSERT_FALSE(replace_file_in_use_from(target, source, kWhen));
    EXPECT_EQ(read_text(target), read_text(source));
    // Gives the program a moment to fall over before it is asked whether it still runs.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(testing::alive(static_cast<pid_t>(running->pid())));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"calls.txt", "new-program", "tarnwick"}));
    testing::reap_quietly(static_cast<pid_t>(running->pid()));
    (void)running->wait();
}

TEST(ReplaceFileInUse, FailedRenameLeavesTargetAndNoSideFile) {
    testing::TempDir dir;
    const fs::path target = dir / "tarnwick";
    // A file can't be renamed over a folder, so the call fails late, and the listing below shows
    // whether the side file was cleared away.
    fs::create_directories(target / "inside");
    const auto ec = replace_file_in_use(target, "bytes", kWhen);
    EXPECT_EQ(ec, std::errc::is_a_directory);
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"tarnwick"});
}

TEST(ReplaceFileInUse, SideFilesCarryProcessIdAndCallNumber) {
    // A folder at the side file's name makes that call fail, which shows the
    // name it used.
    testing::TempDir dir;
    const fs::path target = dir / "tarnwick";
    // Tells the number the next call will use without using it up: the calls below take n, n + 1
    // and n + 2, which leaves n + 3 at the end.
    const std::uint32_t n = next_replace_number();
    const std::string pid = std::to_string(::getpid());
    for (std::uint32_t i : {n, n + 1}) fs::create_directories(dir / ("tarnwick." + pid + "-" + std::to_string(i) + ".new"));
    EXPECT_TRUE(replace_file_in_use(target, "a", kWhen));
    EXPECT_TRUE(replace_file_in_use(target, "b", kWhen));
    // The third call's side file has a name no folder blocks, so it succeeds. The two failures
    // before it still used up their numbers.
    EXPECT_FALSE(replace_file_in_use(target, "c", kWhen));
    EXPECT_EQ(read_text(target), "c");
    EXPECT_EQ(next_replace_number(), n + 3);
}

}  // namespace
}  // namespace strell_core::platform
