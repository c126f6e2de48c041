#include "core/engines/llm/orphans.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/log/capture.hpp"
#include "core/platform/process.hpp"
#include "core/platform/process_tree.hpp"
#include "core/platform/process_procfs_linux.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/engine_stand_ins.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/patience.hpp"

namespace {

namespace fs = std::filesystem;
namespace ellm = strell_core::engines::llm;
namespace platform = strell_core::platform;
using strell_core::log::Capture;
using strell_core::log::Level;

// A leftover llama-server: the stand-in without a port waits until ended.
platform::Child start_leftover(const fs::path& program) {
    strell_test_support::install_program(strell_test_support::support_program("strell_llama_server"), program);
    auto child = platform::spawn(platform::Command(program));
    EXPECT_TRUE(child) << child.error().message();
    // Until the program has been executed, /proc names the test program.
    for (int i = 0; i < 500; ++i) {
        auto exe = platform::procfs::read_exe(static_cast<pid_t>(child->pid()));
        if (exe && exe->find(program.filename().string()) != std::string::npos) break;
        ::usleep(2000);
    }
    return std::move(*child);
}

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

    void end_orphans(bool wait_first) {
        rt.block_on(ellm::end_orphaned_engines(root.path(), wait_first, rt.blocking(), quick));
    }
};

TEST_F(Orphans, ALeftoverFromTheBuildFolderIsEndedAndOneElsewhereIsLeftAlone) {
    end_orphans(false);
    EXPECT_TRUE(logs.events().empty());

    platform::Child ours = start_leftover(root.path() / "engines" / "llm" / "llama" / "llama-server");
    platform::Child elsewhere = start_leftover(root.path() / "elsewhere" / "llama-server");
    end_orphans(true);
    EXPECT_TRUE(logs.contains(Level::Warn, "ended engine processes an earlier llama-swap or Strell left running",
                              {{"ended", "1"}}))
        << logs.text();
    EXPECT_FALSE(logs.find("engine processes still running after being ended; the engine may find their port or "
                           "memory taken"));
    (void)ours.wait();
    EXPECT_TRUE(alive(elsewhere));
    platform::end_process_tree(elsewhere.pid(), elsewhere.leads_group());
    (void)elsewhere.wait();
}

TEST_F(Orphans, ALeftoverOfAReplacedBuildIsEndedToo) {
    const fs::path program = root.path() / "engines" / "llm" / "llama" / "llama-server";
    platform::Child old = start_leftover(program);
    fs::remove(program);
    strell_test_support::install_program(strell_test_support::support_program("strell_llama_server"), program);
    EXPECT_EQ(ellm::count_matching_processes(program), 1u);
    end_orphans(false);
    EXPECT_TRUE(logs.contains(Level::Warn, "ended engine processes an earlier llama-swap or Strell left running",
                              {{"ended", "1"}}));
    (void)old.wait();
}

TEST_F(Orphans, AFolderReachedThroughALinkMatchesAndOtherLetterCaseDoesNot) {
    const fs::path program = root.path() / "engines" / "llm" / "llama" / "llama-server";
    platform::Child leftover = start_leftover(program);
    fs::create_directory_symlink(root.path() / "engines", root.path() / "linked");
    EXPECT_EQ(ellm::count_matching_processes(root.path() / "linked" / "llm" / "llama" / "llama-server"), 1u);
    EXPECT_EQ(ellm::count_matching_processes(root.path() / "engines" / "llm" / "llama" / "Llama-Server"), 0u);
    EXPECT_EQ(ellm::kill_matching_processes(program), 1u);
    (void)leftover.wait();
    EXPECT_EQ(ellm::wait_matching_gone(program, std::chrono::milliseconds(100), std::chrono::milliseconds(10)), 0u);
}

}  // namespace
