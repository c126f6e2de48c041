// The one entry of the executable: command line, data root, hand-over to the
// installed copy, logging, then the role.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "app/console/console.hpp"
#include "app/main/cli.hpp"
#include "app/main/desktop_role.hpp"
#include "app/main/installed.hpp"
#include "app/main/interrupts.hpp"
#include "app/main/run_command.hpp"
#include "core/daemon/agent.hpp"
#include "core/daemon/ipc/agent_calls.hpp"
#include "core/daemon/context.hpp"
#include "core/daemon/status/health.hpp"
#include "core/log/capture_layer.hpp"
#include "core/log/setup.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/app_identity.hpp"
#include "core/platform/display.hpp"
#include "core/platform/env.hpp"
#include "core/platform/supervise.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/watch.hpp"

namespace fs = std::filesystem;
namespace sc = strell_core;

namespace tarnwick::main {
namespace {

// The agent without the desktop, run in a supervised child that has no display.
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

// Logging opens its file in the root's logs folder, making the folders on
// the way: the root is made here first, so that a new one carries the note
// that this program made it. A failure shows again where the agent starts.
void make_data_folders(const fs::path& root) { (void)sc::paths::ensure_data_folders(root); }

// The agent as the logon task starts it: inside the desktop where there is one.
int run_role(const std::vector<std::string>& args, const fs::path& root) {
    if (is_console_copy(root)) {
        if (auto refused = refuse_if_running()) return *refused;
        return launch_installed_copy(args);
    }
    make_data_folders(root);
    stop_at_test_marker(root);
    sc::log::setup_logging(sc::log::LogRole::Run, root);
    sc::log::set_problem_sink(&sc::daemon::status::note_logged_problem);
    // Asked once: a named X display that never answers takes its whole limit
    // at each look.
    const sc::platform::DisplayLook display = sc::platform::look_at_display();
    // The login entry's start in a graphical session brings up the desktop,
    // also beside an agent of ours that runs without it.
    if (!sc::platform::is_supervised_child() && display == sc::platform::DisplayLook::reachable)
        if (auto taken = take_over_lone_agent(); !taken) return fail(taken.error().to_string());
    if (auto refused = refuse_if_running()) return *refused;
    auto outcome = sc::platform::supervise_or_run(
        sc::paths::installed_exe_path(root),
        [&] { return run_supervised_child(root, display, [&] { return run_agent(root); }); },
        supervision_settings(root, display));
    if (!outcome) {
        (void)fail(outcome.error().to_string());
        return sc::platform::exit_code_of(outcome.error());
    }
    return 0;
}

// No subcommand: the desktop application.
int desktop_role(const std::vector<std::string>& args, const fs::path& root) {
    // Told before anything is made or handed over: a desktop that can't open
    // a window would leave a data root behind and a toolkit's error.
    // A display that is named but doesn't answer is none.
    if (sc::platform::look_at_display() != sc::platform::DisplayLook::reachable)
        return fail("the desktop needs a graphical session, and this one has no display; run the agent without "
                    "windows with `" +
                    console::program_invocation("run") + "`, or see `" + console::program_invocation("--help") +
                    "` for the commands");
    if (is_console_copy(root)) return launch_installed_copy(args);
    if (removal_in_progress(root, std::chrono::seconds(15))) {
        show_error_box(std::string(sc::platform::kProductName) + " is still being removed from this computer. Open it again in a minute.");
        return 0;
    }
    // Before logging, which makes the root's logs folder and so the root.
    std::error_code ec;
    const bool root_existed = fs::exists(root, ec);
    make_data_folders(root);
    stop_at_test_marker(root);
    sc::log::setup_logging(sc::log::LogRole::Desktop, root);
    sc::log::set_problem_sink(&sc::daemon::status::note_logged_problem);
    return run_desktop_role(root, root_existed);
}

// Every other subcommand: one blocking wait on the runner.
int command_role(CliCommand command, const fs::path& root) {
    watch_interrupts();
    sc::log::setup_logging(sc::log::LogRole::Command, root);
    sc::log::set_problem_sink(&sc::daemon::status::note_logged_problem);
    const console::Console console = console::process_console();
    std::optional<sc::runtime::Runtime> rt;
    try {
        rt.emplace();
    } catch (const std::system_error& e) {
        console.err << "error: " << sc::CoreError::io(e.code()).to_string() << std::endl;
        return 1;
    }
    return rt->block_on(run_command_to_exit(root, std::move(command), console, rt->blocking()));
}

// A standard stream its starter closed is opened on the null device. Left
// closed, its descriptor would be the first file the program opens (the log,
// a settings file), and what goes to that stream would be written into it.
void open_closed_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor, so `fd` itself: the ones below are open.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

int program_main(const std::vector<std::string>& args) {
    open_closed_standard_streams();
    // A closed standard stream must not end the process unannounced: the
    // agent goes on, and a command's checked console reports it.
    ::signal(SIGPIPE, SIG_IGN);
    present_errors_in_boxes();

    CliOutcome parsed = parse_cli(args, console::out_terminal_width(console::process_console()));
    if (!parsed.cli) {
        const console::Console console = console::process_console();
        (parsed.to_stderr ? console.err : console.out) << parsed.text << std::flush;
        return parsed.exit_code;
    }
    Cli& cli = *parsed.cli;

    if (cli.root) {
        // Absolute, so that the supervised child and the installed copy
        // resolve the same folder whatever their working folder.
        std::error_code ec;
        fs::path abs = fs::absolute(*cli.root, ec);
        ::setenv("TARNWICK_ROOT", (ec ? *cli.root : abs.lexically_normal()).c_str(), 1);
    }
    const fs::path root = sc::paths::data_root();

    if (!cli.command) return desktop_role(args, root);
    if (std::holds_alternative<command::Run>(*cli.command)) return run_role(args, root);
    return command_role(std::move(*cli.command), root);
}

}  // namespace
}  // namespace tarnwick::main

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return tarnwick::main::program_main(args);
}
