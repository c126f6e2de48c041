/*
 * Exercises the small process helpers: searching PATH, running a command for its output, starting
 * the installed program detached, finding that program's file and measuring free disk space. Real
 * shells and scripts do the work, and the detached one reports its own pid, session and arguments
 * through a file. Time matters only to the free space cache, which is driven by a manual clock.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "core/platform/executable.hpp"
#include "core/platform/process_helper.hpp"
#include "core/programs/process_utils.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::process_utils {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using strell_test_support::read_text;
using strell_test_support::ScopedEnv;
using strell_test_support::TempDir;
using strell_test_support::write_script;
using strell_test_support::write_text;

TEST(FindOnPath, LooksForAFileInEachListedFolder) {
    TempDir dir;
    fs::create_directories(dir / "one" / "nvidia-smi");  // a folder of that name
    fs::create_directories(dir / "two");
    write_text(dir / "three" / "nvidia-smi", "");
    {
        // This inner scope ends before the next PATH is set, so each ScopedEnv puts back the value
        // it found.
        ScopedEnv path("PATH", std::nullopt);
        EXPECT_FALSE(find_on_path("nvidia-smi"));
    }
    ScopedEnv path("PATH", (dir / "one").string() + ":" + (dir / "two").string());
    EXPECT_FALSE(find_on_path("nvidia-smi"));
    // Built while the shorter PATH is still in force. Locals are destroyed in reverse order, so
    // the shorter value comes back first and the original one after it.
    ScopedEnv longer("PATH", (dir / "one").string() + ":" + (dir / "two").string() + ":" + (dir / "three").string());
    EXPECT_TRUE(find_on_path("nvidia-smi"));
    EXPECT_FALSE(find_on_path("rocm-smi"));
}

TEST(RunForOutput, GivesNothingForAFailureOrARunPastItsLimit) {
    EXPECT_EQ(platform::run_for_output(platform::Command("/bin/sh", {"-c", "printf answer"}), 10s), "answer");
    // The text is printed before the failing exit, so this shows that output already produced is
    // dropped when the exit code isn't zero.
    EXPECT_EQ(platform::run_for_output(platform::Command("/bin/sh", {"-c", "printf answer; exit 1"}), 10s),
              std::nullopt);
    EXPECT_EQ(platform::run_for_output(platform::Command("/bin/sh", {"-c", "printf answer; sleep 30"}), 200ms),
              std::nullopt);
}

TEST(StartDetached, StartsTheInstalledProgramInASessionOfItsOwnAndLeavesNoZombie) {
    TempDir root;
    const fs::path report = root / "report";
    // Field 6 of /proc/<pid>/stat is the session id, and $$ is the script's own pid. The line goes
    // to a .tmp file and is then renamed, so the polling loop below can't read half of it.
    write_script(root / "tarnwick",
                 "echo \"$TARNWICK_ROOT $$ $(cut -d' ' -f6 /proc/$$/stat) $*\" > '" + report.string() + ".tmp'\n"
                 "mv '" + report.string() + ".tmp' '" + report.string() + "'\n");
    // The variable already has another value here, so the report also shows that the child gets
    // the root passed to start_detached and not the inherited one.
    ScopedEnv other("TARNWICK_ROOT", std::string("/somewhere/else"));
    // The result converts to true on an error, so false means that the start worked.
    ASSERT_FALSE(start_detached(root.path(), {"finish-disconnects", "--after", "5"}));

    std::string line;
    // Polls for at most 500 times 10 ms, about five seconds.
    for (int i = 0; i < 500 && line.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        line = read_text(report);
    }
    ASSERT_FALSE(line.empty());
    std::istringstream in(line);
    std::string got_root, args;
    pid_t pid = 0, sid = 0;
    in >> got_root >> pid >> sid;
    std::getline(in, args);
    EXPECT_EQ(got_root, root.path().string());
    EXPECT_EQ(sid, pid);  // it leads a new session
    EXPECT_NE(sid, ::getsid(0));
    // The extraction of sid stops at the space after the number, so getline keeps that space at
    // the front.
    EXPECT_EQ(args, " finish-disconnects --after 5");
    bool reaped = false;
    // An ended child keeps its /proc entry until its parent collects it, so the entry's
    // disappearance shows that this process did so.
    for (int i = 0; i < 500 && !reaped; ++i) {
        std::this_thread::sleep_for(10ms);
        reaped = !fs::exists("/proc/" + std::to_string(pid));
    }
    EXPECT_TRUE(reaped) << "the child stays behind as a zombie";
}

TEST(ProgramExePath, TheInstalledFileElseTheRunningProgramWhenItIsTarnwick) {
    TempDir root;
    // This test program runs the agent's code but has none of its commands.
    EXPECT_FALSE(program_exe_path(root.path()));
    fs::create_directories(root / "tarnwick");  // a folder doesn't count
    EXPECT_FALSE(program_exe_path(root.path()));
    // With no program file to be found, the start reports an error here.
    EXPECT_TRUE(start_detached(root.path(), {"finish-disconnects", "--after", "5"}));
    TempDir installed;
    write_text(installed / "tarnwick", "");
    EXPECT_EQ(*program_exe_path(installed.path()), installed / "tarnwick");
}

TEST(FreeSpace, MeasuresTheNearestExistingFolderAndKeepsTheFigureForAMinute) {
    TempDir dir;
    const auto here = disk_free_bytes(dir.path());
    ASSERT_TRUE(here);
    EXPECT_GT(*here, 0u);
    // /proc reports no free blocks: a figure that tells the two disks apart.
    EXPECT_EQ(disk_free_bytes("/proc/no/such/folder"), 0u);

    runtime::ManualClock clock;
    FreeSpaceCache cache;
    const auto first = cache.get(dir.path(), clock);
    ASSERT_TRUE(first);
    EXPECT_GT(*first, 0u);
    clock.advance(30s);
    // A different path is asked for on purpose. The first folder's figure still comes back, so the
    // cache holds one figure by age and does not look at the path.
    EXPECT_EQ(cache.get("/proc", clock), first);
    clock.advance(29s);
    EXPECT_EQ(cache.get("/proc", clock), first);
    // 30 + 29 seconds make 59, still within the minute. This second makes it exactly 60, which is
    // enough for a new measurement.
    clock.advance(1s);
    EXPECT_EQ(cache.get("/proc", clock), 0u);
}

}  // namespace
}  // namespace strell_core::process_utils
