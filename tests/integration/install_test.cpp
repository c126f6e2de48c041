// The first-run install with the real program: the copy in the data root,
// the agent its start-at-login entry starts, and the command link.

#include <gtest/gtest.h>
#include <signal.h>

#include "core/daemon/ipc/agent_calls.hpp"
#include "core/programs/first_run.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/integration/agent_harness.hpp"
#include "tests/support/engine_stand_ins.hpp"
#include "tests/support/eventually.hpp"

namespace {

using namespace agent_harness;
namespace sc = strell_core;

// Everything the install touches is pointed into one temporary directory through the environment,
// so the test stays out of the user's own home and configuration. Member order matters: `dir`
// comes first because the paths and variables below are built from it, and it is destroyed last.
class FirstRunInstall : public ::testing::Test {
protected:
    TempDir dir{"install"};
    fs::path root = dir / "root";
    fs::path program = root / "tarnwick";
    fs::path runtime_dir = dir / "run";
    // Empty until SetUp, which sets the variable only once the directory exists with its
    // permissions.
    std::optional<ScopedEnv> runtime;
    ScopedEnv home{"HOME", (dir / "home").string()};
    ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    ScopedEnv path{"PATH", (dir / "home" / ".local" / "bin").string() + ":/usr/bin:/bin"};
    ScopedEnv port{"TARNWICK_SERVE_PORT", std::to_string(strell_test_support::free_tcp_port())};
    ScopedEnv no_colour{"NO_COLOR", "1"};
    ScopedEnv no_root{"TARNWICK_ROOT", std::nullopt};

    void SetUp() override {
        fs::create_directories(runtime_dir);
        // The XDG specification wants this directory open to its owner alone, mode 0700.
        fs::permissions(runtime_dir, fs::perms::owner_all);
        runtime.emplace("XDG_RUNTIME_DIR", runtime_dir.string());
    }
    void TearDown() override {
        // A failed ASSERT leaves the test body early, so whatever still runs from the installed
        // path is ended here.
        for (pid_t pid : running_from(program)) ::kill(pid, SIGKILL);
    }
};

TEST_F(FirstRunInstall, RealProgramReplacesARunningCopyAndItsAgentStarts) {
    fs::create_directories(root);
    fs::copy_file(strell_test_support::support_program("strell_installed_stand_in"), program);
    platform::Command stay(program);
    stay.env["STAND_IN_STAY"] = "1";
    auto running = platform::spawn(stay);
    ASSERT_TRUE(running);
    ASSERT_TRUE(strell_test_support::eventually([&] { return fs::exists(root / "calls.txt"); }));

    auto installed = sc::first_run::install_program_copy(TARNWICK_BINARY, root);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(slurp(program), slurp(TARNWICK_BINARY));
    EXPECT_EQ(fs::status(program).permissions() & fs::perms::mask, static_cast<fs::perms>(0755));
    EXPECT_TRUE(fs::exists(dir / "config" / "autostart" / "com.tarnwick.strell.desktop"));
    EXPECT_EQ(fs::read_symlink(dir / "home" / ".local" / "bin" / "tarnwick"), program);

    // The stand-in goes on from the file it started with.
    std::this_thread::sleep_for(50ms);
    // Two layers: the first check is that the query worked, the second that it reported no exit.
    auto still = running->try_wait();
    ASSERT_TRUE(still);
    EXPECT_FALSE(*still);

    // The entry's start: the agent answers on its pipe; ending it is asking it.
    const strell_test_support::Deadline deadline(kAgentStart);
    std::optional<std::string> status;
    while (!status && !deadline.passed()) {
        status = ask(runtime_dir / "com.tarnwick.strell.sock", "\"Status\"\n");
        // An empty reply counts as no answer yet, so the loop asks again after 50 ms.
        if (status && status->empty()) status.reset();
        if (!status) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(status) << slurp(root / "logs" / "agent.log");

    sc::runtime::Runtime rt;
    std::ostringstream err;
    rt.block_on(sc::daemon::agent_calls::stop_agent_and_wait(err));
    EXPECT_EQ(err.str(), "");
    EXPECT_TRUE(strell_test_support::eventually(
        [&] {
            auto left = running_from(program);
            return left.size() == 1 && left[0] == static_cast<pid_t>(running->pid());
        },
        30s, 50ms));

    ::kill(static_cast<pid_t>(running->pid()), SIGKILL);
    (void)running->wait();
}

}  // namespace
