// The one entry of the executable: command line, data root, hand-over to the
// installed copy, logging, then the role.

#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/main/cli.hpp"
#include "app/main/enrol_commands.hpp"
#include "app/main/installed.hpp"
#include "core/daemon/agent.hpp"
#include "core/daemon/ipc/agent_calls.hpp"
#include "core/daemon/context.hpp"
#include "core/daemon/status/health.hpp"
#include "core/log/capture_layer.hpp"
#include "core/log/setup.hpp"
#include "core/paths.hpp"
#include "core/platform/supervise.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/watch.hpp"

namespace fs = std::filesystem;
namespace sc = strell_core;

namespace tarnwick::main {
namespace {

int fail(const std::string& text) {
    std::fprintf(stderr, "error: %s\n", text.c_str());
    return 1;
}

// The headless agent, run in the supervised child.
sc::Result<void> run_agent(const fs::path& root) {
    sc::runtime::Runtime rt;
    sc::daemon::StatusWatch status(sc::daemon::default_status_snapshot(true));
    auto [requests, incoming] = sc::daemon::request_channel();
    sc::daemon::AgentEnv env{root, status, std::move(requests), /*headless=*/true};
    return rt.block_on(sc::daemon::run_daemon(rt.blocking(), std::move(env), std::move(incoming)));
}

// The refusal while another agent answers; none when none does.
std::optional<int> refuse_if_running() {
    sc::runtime::Runtime rt;
    auto refused = rt.block_on(sc::daemon::agent_calls::refuse_second_agent());
    if (!refused) return fail(refused.error().to_string());
    return std::nullopt;
}

// `setup` and `register`: 0 when done, 2 after the usage text, 1 after
// "error: {}".
int enrol_command(const Cli& cli, const fs::path& root) {
    sc::runtime::Runtime rt;
    const registration::Console console{std::cout, std::cerr};
    auto ended = cli.setup ? rt.block_on(registration::run_setup(*cli.setup, root, console))
                           : rt.block_on(run_register(*cli.register_args, root, console));
    std::cout.flush();
    if (!ended) return fail(ended.error().to_string());
    return *ended == registration::CommandEnd::UsageShown ? 2 : 0;
}

int run_role(const fs::path& root) {
    if (auto refused = refuse_if_running()) return *refused;
    auto outcome =
        sc::platform::supervise_or_run(sc::paths::installed_exe_path(root), [&] { return run_agent(root); });
    if (!outcome) return fail(outcome.error().to_string());
    return 0;
}

int program_main(const std::vector<std::string>& args) {
    // A closed standard output must not end the agent.
    ::signal(SIGPIPE, SIG_IGN);

    CliOutcome parsed = parse_cli(args);
    if (!parsed.cli) {
        std::fputs(parsed.text.c_str(), parsed.to_stderr ? stderr : stdout);
        return parsed.exit_code;
    }
    const Cli& cli = *parsed.cli;

    if (cli.root) {
        // Absolute, so that the supervised child and the installed copy
        // resolve the same folder whatever their working folder.
        std::error_code ec;
        fs::path abs = fs::absolute(*cli.root, ec);
        ::setenv("TARNWICK_ROOT", (ec ? *cli.root : abs.lexically_normal()).c_str(), 1);
    }

    const bool is_run = cli.command && *cli.command == "run";
    const bool is_desktop = !cli.command;

    const fs::path root = sc::paths::data_root();
    if ((is_run || is_desktop) && is_console_copy(root)) {
        if (is_run) {
            if (auto refused = refuse_if_running()) return *refused;
        }
        return launch_installed_copy(args);
    }

    if (is_desktop && removal_in_progress(root, std::chrono::seconds(15))) {
        show_error_box(std::string(kProductName) + " is still being removed from this computer. Open it again in a minute.");
        return 0;
    }

    sc::log::setup_logging(is_run ? sc::log::LogRole::Run
                           : is_desktop ? sc::log::LogRole::Desktop
                                        : sc::log::LogRole::Command,
                           root);
    sc::log::set_problem_sink(&sc::daemon::status::note_logged_problem);

    if (is_run) return run_role(root);
    if (cli.setup || cli.register_args) return enrol_command(cli, root);
    if (is_desktop) return fail("the desktop application is not part of this build; use `tarnwick run` for the agent");
    return fail("the `" + *cli.command + "` command is not part of this build yet");
}

}  // namespace
}  // namespace tarnwick::main

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return tarnwick::main::program_main(args);
}
