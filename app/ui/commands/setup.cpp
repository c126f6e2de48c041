// The set-up window's notices to the agent, its end (finish_setup), and the
// removal of this computer from the organisation (uninstall_device).

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "app/ui/commands/bodies.hpp"
#include "app/ui/windows.hpp"
#include "core/control/deregister.hpp"
#include "core/files/fsutil.hpp"
#include "core/log/log.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/executable.hpp"
#include "core/platform/known_folders.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/spawn.hpp"
#include "core/state/session.hpp"

namespace tarnwick::ui::commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace sc = strell_core;
namespace local = sc::daemon::local;

namespace {

constexpr std::string_view kSetupNull = "null";

asio::awaitable<CommandResult> notify_agent(App& app, sc::daemon::LocalRequest request) {
    auto sent = co_await send_to_agent(app.ui().channels.commands, std::move(request));
    if (!sent) co_return sc::unexpected(std::move(sent.error()));
    co_return std::string(kSetupNull);
}

// The program the uninstall runs from: the installed one when it is a plain
// file there (not a folder, not a link elsewhere), else this very program.
sc::Expected<fs::path, std::string> uninstall_program(const fs::path& root, const CommandSettings& settings) {
    const fs::path installed = sc::paths::installed_exe_path(root);
    std::error_code ec;
    if (fs::symlink_status(installed, ec).type() == fs::file_type::regular) return installed;
    auto running = settings.running_program ? settings.running_program() : sc::platform::current_exe_path();
    if (!running) return sc::unexpected(std::string("the running program's file can't be found"));
    return *running;
}

// Started in a session of its own with its streams on the null device; a
// thread of its own reaps it, and nobody reads what it does.
std::optional<std::string> start_uninstall(const fs::path& program) {
    sc::platform::Command cmd(program, {"uninstall"});
    cmd.stdin_stream = sc::platform::Stdio::null();
    cmd.stdout_stream = sc::platform::Stdio::null();
    cmd.stderr_stream = sc::platform::Stdio::null();
    cmd.group = sc::platform::ProcessGroup::Detached;
    auto child = sc::platform::spawn(cmd);
    if (!child)
        return fmt::format("couldn't start {}: {}", sc::platform::display_path(program), child.error().message());
    std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
    return std::nullopt;
}

// Log calls stay out of the coroutines' bodies: g++ 12 can compile one that
// follows an awaited result into a trap.
void warn_not_deregistered(const sc::CoreError& error) {
    LOG_WARN(kCommandsTarget, "could not deregister; remove this device in Control", {"error", error.to_string()});
}

void remove_session_or_warn(const fs::path& root) {
    if (auto removed = sc::state::remove_session(root); !removed)
        LOG_WARN(kCommandsTarget, "session not removed", {"error", removed.error().to_string()});
}

void leave_open_preferences_marker(const fs::path& root) {
    if (auto failed = sc::fsutil::write_file_creating_dirs(sc::paths::open_preferences_marker(root), ""))
        LOG_WARN(kCommandsTarget, "Preferences won't open when the installed copy starts",
                 {"error", sc::CoreError::io(failed).to_string()});
}

// A set-up run has installed nothing yet: the device leaves Control, the
// session goes, and the agent's end lets set-up completion clear the rest.
asio::awaitable<void> remove_device_in_setup_run(fs::path root, sc::daemon::RequestSender commands) {
    auto session = sc::state::load_session(root);
    if (session && *session) {
        const sc::control::ControlClient client = sc::control::control_client_new((*session)->identity);
        auto gone = co_await sc::control::deregister(client);
        if (!gone) warn_not_deregistered(gone.error());
    }
    remove_session_or_warn(root);
    sc::daemon::LocalRequest shutdown = local::Shutdown{};
    (void)co_await send_to_agent(std::move(commands), std::move(shutdown));
}

}  // namespace

asio::awaitable<CommandResult> run(CommandContext ctx, calls::SetupOpened) {
    return notify_agent(*ctx.app, local::SetupStarted{});
}

asio::awaitable<CommandResult> run(CommandContext ctx, calls::SetupPathSelected call) {
    // The agent, not the page's command, judges the path.
    return notify_agent(*ctx.app, local::SetupPathChosen{std::move(call.path)});
}

asio::awaitable<CommandResult> run(CommandContext ctx, calls::SetupLeft call) {
    return notify_agent(*ctx.app, local::SetupLeft{call.deferred});
}

asio::awaitable<CommandResult> run(CommandContext ctx, calls::FinishSetup) {
    App& app = *ctx.app;
    const bool setup_run = app.ui().setup_run;
    // The installed copy that set-up completion starts opens the preferences.
    if (setup_run) leave_open_preferences_marker(app.ui().root);
    run_on_main(app, [setup_run](App& a) { windows::finish_setup_windows(a, setup_run); });
    co_return std::string(kSetupNull);
}

asio::awaitable<CommandResult> run(CommandContext ctx, calls::UninstallDevice) {
    App& app = *ctx.app;
    if (app.ui().setup_run) {
        sc::runtime::spawn(app.executor(), "device removal in set-up",
                           remove_device_in_setup_run(app.ui().root, app.ui().channels.commands));
        co_return std::string(kSetupNull);
    }
    auto program = uninstall_program(app.ui().root, app.settings().commands);
    if (!program) co_return sc::unexpected(std::move(program.error()));
    if (auto failed = start_uninstall(*program)) co_return sc::unexpected(std::move(*failed));
    co_return std::string(kSetupNull);
}

}  // namespace tarnwick::ui::commands
