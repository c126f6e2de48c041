/*
 * Runs real processes from a temporary folder and checks which of them the orphan sweep ends.
 * Processes are matched by the path of the program they run, and those descending from this test
 * process are spared. Each test puts a program at engines/llm/llama/llama-server under the root,
 * starts it as a leftover or as a child, runs the sweep through the fixture, then reads the
 * captured log and the process table. The log capture lasts for a whole test, so its events add up
 * over several sweeps.
 */
#include "core/engines/llm/orphans.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "core/log/capture.hpp"
#include "core/platform/process.hpp"
#include "core/platform/process_tree.hpp"
#include "core/platform/process_procfs_linux.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/engine_stand_ins.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/patience.hpp"

namespace {

namespace fs = std::filesystem;
namespace ellm = strell_core::engines::llm;
namespace platform = strell_core::platform;
using strell_test_support::start_leftover;
using strell_test_support::wait_executed;
using strell_core::log::Capture;
using strell_core::log::Level;

// Ended and collected (by the system's first process, its parent now).
bool gone(pid_t pid) {
    // A signalled process takes a moment to disappear, so this polls until the deadline instead of
    // looking once.
    const strell_test_support::Deadline until(strell_test_support::patience(std::chrono::seconds(5)));
    for (;;) {
        const auto stat = platform::procfs::read_stat(pid);
        // A missing entry and one that has ended but is not yet collected both count as gone.
        if (!stat || stat->ended()) return true;
        if (until.passed()) return false;
        ::usleep(2000);
    }
}

// True only when the status query worked and gave no exit status; a failed query counts as not
// alive.
bool alive(platform::Child& c) {
    auto status = c.try_wait();
    return status && !*status;
}

struct Orphans : ::testing::Test {
    strell_core::runtime::Runtime rt;
    strell_test_support::TempDir root;
    // Ending takes a busy machine longer.
    ellm::OrphanSettings quick{strell_test_support::patience(std::chrono::milliseconds(500)), std::chrono::milliseconds(20)};
    Capture logs{"strell_core::engines::llm"};

    // Blocks until the sweep has finished, so a test can check the log and the processes directly
    // afterwards.
    void end_orphans(bool wait_first) {
        rt.block_on(ellm::end_orphaned_engines(root.path(), wait_first, rt.blocking(), quick));
    }
};

TEST_F(Orphans, ALeftoverFromTheBuildFolderIsEndedAndOneElsewhereIsLeftAlone) {
    // With nothing to end, the sweep must stay silent.
    end_orphans(false);
    EXPECT_TRUE(logs.events().empty());

    const pid_t ours = start_leftover(root.path() / "engines" / "llm" / "llama" / "llama-server");
    // The same file name outside the build folder shows that the match is on the whole path, not
    // on the program's name.
    const pid_t elsewhere = start_leftover(root.path() / "elsewhere" / "llama-server");
    end_orphans(true);
    EXPECT_TRUE(logs.contains(Level::Warn, "ended engine processes an earlier llama-swap or Strell left running",
                              {{"ended", "1"}}))
        << logs.text();
    EXPECT_FALSE(logs.find("engine processes still running after being ended; the engine may find their port or "
                           "memory taken"));
    EXPECT_TRUE(gone(ours));
    // Both halves are needed below: a process that is gone has no entry, while one that was killed
    // but not collected still has an entry marked as ended.
    const auto still = platform::procfs::read_stat(elsewhere);
    EXPECT_TRUE(still && !still->ended());
    ::kill(elsewhere, SIGKILL);
    EXPECT_TRUE(gone(elsewhere));
}

// What this agent runs from the build folder itself, its GPU listing at a
// start among them, is no leftover: it runs on, and nothing is logged.
TEST_F(Orphans, AProcessThisAgentStartedIsNoLeftover) {
    const fs::path program = root.path() / "engines" / "llm" / "llama" / "llama-server";
    strell_test_support::install_program(strell_test_support::support_program("strell_llama_server"), program);
    auto own = platform::spawn(platform::Command(program));
    ASSERT_TRUE(own) << own.error().message();
    // Before the child executes the program, its entry in /proc can still name the test binary,
    // and a count of 0 would then prove nothing.
    wait_executed(static_cast<pid_t>(own->pid()), program);
    EXPECT_EQ(ellm::count_matching_processes(program), 0u);
    end_orphans(false);
    EXPECT_TRUE(logs.events().empty()) << logs.text();
    EXPECT_TRUE(alive(*own));

    // This one runs the same file as the child above, so the path can't tell them apart; only the
    // leftover may be counted and ended.
    const pid_t left = start_leftover(program);
    end_orphans(false);
    EXPECT_TRUE(logs.contains(Level::Warn, "ended engine processes an earlier llama-swap or Strell left running",
                              {{"ended", "1"}}))
        << logs.text();
    EXPECT_TRUE(gone(left));
    EXPECT_TRUE(alive(*own));
    // The child is ended and collected first, so that the checks below concern only the process
    // started through the shell.
    platform::end_process_tree(own->pid(), own->leads_group());
    (void)own->wait();

    // Nor what such a process runs beneath it, as a sanitized build's leak
    // check at its end runs a copy of the program its parent waits for: one
    // ended there left the GPU listing waiting out its limit.
    auto beneath = platform::spawn(platform::Command("/bin/sh", {"-c", "\"$0\" & wait", program.string()}));
    // With -c, the shell takes the argument after the script as $0, here the program's path. The &
    // runs it as a child of the shell, and wait keeps the shell alive as its parent, which makes
    // it a grandchild of this test.
    ASSERT_TRUE(beneath) << beneath.error().message();
    pid_t grandchild = 0;
    ASSERT_TRUE(strell_test_support::eventually([&] {
        // A process can end between being listed and being read, so both reads may come back
        // empty. Comparing the program's path as well as the parent skips the moment when the
        // forked copy is still the shell.
        for (pid_t pid : platform::procfs::list_pids()) {
            const auto stat = platform::procfs::read_stat(pid);
            const auto exe = platform::procfs::read_exe(pid);
            if (stat && exe && stat->ppid == static_cast<pid_t>(beneath->pid()) && fs::path(*exe) == program)
                grandchild = pid;
        }
        return grandchild != 0;
    }));
    EXPECT_EQ(ellm::count_matching_processes(program), 0u);
    end_orphans(false);
    // Only the leftover's line from before.
    EXPECT_EQ(logs.events().size(), 1u) << logs.text();
    const auto still = platform::procfs::read_stat(grandchild);
    EXPECT_TRUE(still && !still->ended());
    // Ending the whole tree takes the program along with the shell, so nothing is left running
    // from the temporary folder.
    platform::end_process_tree(beneath->pid(), beneath->leads_group());
    (void)beneath->wait();
}

TEST_F(Orphans, ALeftoverOfAReplacedBuildIsEndedToo) {
    const fs::path program = root.path() / "engines" / "llm" / "llama" / "llama-server";
    const pid_t old = start_leftover(program);
    // The running process keeps the removed file open, and Linux then appends " (deleted)" to its
    // program path in /proc. The process must still match, although a different file now lies at
    // that path.
    fs::remove(program);
    strell_test_support::install_program(strell_test_support::support_program("strell_llama_server"), program);
    EXPECT_EQ(ellm::count_matching_processes(program), 1u);
    end_orphans(false);
    EXPECT_TRUE(logs.contains(Level::Warn, "ended engine processes an earlier llama-swap or Strell left running",
                              {{"ended", "1"}}));
    EXPECT_TRUE(gone(old));
}

TEST_F(Orphans, AFolderReachedThroughALinkMatchesAndOtherLetterCaseDoesNot) {
    const fs::path program = root.path() / "engines" / "llm" / "llama" / "llama-server";
    const pid_t leftover = start_leftover(program);
    fs::create_directory_symlink(root.path() / "engines", root.path() / "linked");
    // /proc gives the resolved path of a running program, so a path through the link matches only
    // if it is resolved before comparing.
    EXPECT_EQ(ellm::count_matching_processes(root.path() / "linked" / "llm" / "llama" / "llama-server"), 1u);
    EXPECT_EQ(ellm::count_matching_processes(root.path() / "engines" / "llm" / "llama" / "Llama-Server"), 0u);
    EXPECT_EQ(ellm::kill_matching_processes(program), 1u);
    EXPECT_TRUE(gone(leftover));
    // The result is the number of processes still matching; the leftover has already been seen to
    // go, so it is 0.
    EXPECT_EQ(ellm::wait_matching_gone(program, std::chrono::milliseconds(100), std::chrono::milliseconds(10)), 0u);
}

}  // namespace
