#pragma once
// The desktop role: the agent started as a task of the program's runtime, the
// window application built around it, the first window, and the process's
// end when the agent ends (0, or 1 after an agent error; 0 after a set-up
// run, once set-up completion has run).
//
//   auto failed = run_desktop_shell(root, std::nullopt, toolkit, {});
//   // only returns when start-up failed; failed is the error's text

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/ui/toolkit.hpp"
#include "app/ui/ui.hpp"
#include "core/base/error.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace tarnwick::ui {

class DesktopToolkit;

// What the start-up runs around the window application. Each part may be
// left empty; the defaults are the production ones.
struct DesktopSettings {
    ShellSettings shell;
    ShellHooks hooks;
    // What answers the pages' command calls; none refuses every call.
    std::function<CallHandler(App& app)> call_handler;
    // The agent's whole run (start-up, main loop, shutdown).
    std::function<boost::asio::awaitable<strell_core::Result<void>>(strell_core::runtime::BlockingPool&, AgentChannels)>
        run_agent = default_agent_run();
    // The installed copy's extras: the command on the user's PATH (on a
    // thread nobody waits for), the menu entry, start at login turned off
    // while the device has no session.
    std::function<void(const std::filesystem::path& root)> ensure_command_on_path;
    std::function<void(const std::filesystem::path& root)> create_start_menu_shortcut;
    std::function<strell_core::Result<void>(const std::filesystem::path& root)> disable_start_at_login;
    // Set-up completion at the end of a set-up run, on the blocking pool.
    std::function<strell_core::Result<void>(const std::filesystem::path& root, const SetupRun& run)> finish_setup_run;
    // The tray icon (its error ends the start-up), the watch for coding tools
    // starting, and the status pump.
    std::function<std::optional<std::string>(App& app)> create_tray;
    std::function<void(App& app)> start_app_start_watch;
    std::function<void(App& app, bool session_missing)> start_status_pump;

    static std::function<boost::asio::awaitable<strell_core::Result<void>>(strell_core::runtime::BlockingPool&,
                                                                           AgentChannels)>
    default_agent_run();
};

// Starts the agent and the window application and gives the calling (main)
// thread to the window loop. Returns only when start-up failed, with the
// error's text; the runtime then ends with it, and the agent task with it.
std::string run_desktop_shell(const std::filesystem::path& root, std::optional<SetupRun> setup_run,
                              DesktopToolkit& toolkit, DesktopSettings settings = {});

// The main window a second start of the program asks for: set-up while the
// device needs it, else the preferences.
void open_main_window(App& app);

// Brings the main window forward at each raise of the show-window counter
// (raises it has not seen collapse into one); ends with the agent.
boost::asio::awaitable<void> watch_show_window(App* app);

}  // namespace tarnwick::ui
