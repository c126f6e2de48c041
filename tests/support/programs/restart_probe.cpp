// Restarts the agent as the agent does after an update:
//
//   strell_restart_probe ROOT
//
// sets up logging as the agent's (logs/agent.log under ROOT), logs the info
// line "restarting" and calls restart_agent for ROOT, which ends the process.
// When it returns instead, prints "restart failed: {}" with its error, logs
// "still running" and exits 3.

#include <cstdio>
#include <filesystem>

#include "core/programs/first_run.hpp"
#include "core/log/log.hpp"
#include "core/log/setup.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::filesystem::path root = argv[1];
    strell_core::log::setup_logging(strell_core::log::LogRole::Run, root);
    LOG_INFO("strell_restart_probe", "restarting");
    const strell_core::CoreError failed = strell_core::first_run::restart_agent(root);
    std::printf("restart failed: %s\n", failed.to_string().c_str());
    LOG_INFO("strell_restart_probe", "still running");
    return 3;
}
