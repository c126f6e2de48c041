#pragma once
// The command runner in this process, as the program runs it: a command in,
// its exit code and both streams out, against a data root and a pipe folder
// of the test's own and without the developer build's marker.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "app/main/run_command.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/scoped_env.hpp"

namespace runner_test {

struct Ran {
    int code = -1;
    std::string out, err;
};

class RunnerTest : public ::testing::Test {
protected:
    Ran run(tarnwick::main::CliCommand command) {
        std::ostringstream out, err;
        Ran ran;
        ran.code = rt.block_on(
            tarnwick::main::run_command_to_exit(dir.path(), std::move(command), {out, err}, rt.blocking(), settings));
        ran.out = out.str();
        ran.err = err.str();
        return ran;
    }

    strell_test_support::TempDir dir{"runner"};
    strell_test_support::ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", dir.path().string()};
    strell_test_support::ScopedEnv no_dev_marker{"TARNWICK_DEV_INVOCATION", std::nullopt};
    // No start-at-login entry but one a test writes.
    strell_test_support::ScopedEnv own_config{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
    // Each test's limits and pauses.
    tarnwick::main::RunnerSettings settings;
    strell_core::runtime::Runtime rt{{.worker_threads = 2, .blocking = {}}};
};

}  // namespace runner_test
