#include "app/main/desktop_role.hpp"

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include "app/main/cli.hpp"
#include "app/main/desktop_module.hpp"
#include "app/main/installed.hpp"
#include "app/ui/setup_completion.hpp"
#include "app/uninstall/removal.hpp"
#include "core/daemon/api/status_cell.hpp"
#include "core/daemon/ipc/agent_calls.hpp"
#include "core/daemon/ipc/messages.hpp"
#include "core/log/log.hpp"
#include "core/platform/env.hpp"
#include "core/programs/first_run.hpp"
#include "core/files/fsutil.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/app_identity.hpp"
#include "core/platform/display.hpp"
#include "core/platform/command_path.hpp"
#include "core/platform/executable.hpp"
#include "core/platform/known_folders.hpp"
#include "core/platform/service.hpp"
#include "core/platform/supervise.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/session.hpp"

namespace fs = std::filesystem;
namespace sc = strell_core;

namespace tarnwick::main {
namespace {

namespace calls = sc::daemon::agent_calls;
namespace ipc = sc::daemon::ipc;

constexpr std::string_view kTarget = "tarnwick::main";

// True when an agent answered and was asked to show its window.
bool show_running_agent() {
    sc::runtime::Runtime rt;
    return rt.block_on(calls::show_running_agent());
}

// The agent that answers on the pipe: none, one inside a desktop, or one
// running alone (started where no display could be opened).
enum class RunningKind { None, Desktop, Alone };
struct RunningAgent {
    RunningKind kind = RunningKind::None;
    // The version its status names; empty when its answer was no status.
    std::string version;
};

RunningAgent running_agent() {
    sc::runtime::Runtime rt;
    auto answered = rt.block_on(calls::ask_agent(ipc::request::Status{}));
    if (!answered) return {};
    const auto* status = std::get_if<ipc::reply::Status>(&*answered);
    if (!status) return {RunningKind::Desktop, {}};
    const bool alone = status->snapshot.edition == sc::daemon::status::kHeadlessEdition;
    return {alone ? RunningKind::Alone : RunningKind::Desktop, status->snapshot.version};
}

// A start of the app while the agent runs alone: the agent stops, and this
// start brings it back inside the desktop. False when it didn't stop.
bool take_over_from_lone_agent() {
    LOG_INFO(kTarget, "the agent runs without the desktop; taking it over");
    sc::runtime::Runtime rt;
    rt.block_on(calls::stop_agent_and_wait(std::cerr));
    return !rt.block_on(calls::agent_answers());
}

inline constexpr std::string_view kLoneAgentStays =
    " is running without its window, and it didn't stop to let the app open.\n\n"
    "Stop it with \"tarnwick service stop\" in a terminal, then open Tarnwick Strell again.";

// What the desktop application does for the installed copy besides its
// windows: the command on the PATH, the menu entry, and start at login
// switched off while the device has no session (set-up switches it on).
ui::DesktopSettings desktop_extras() {
    ui::DesktopSettings settings;
    settings.ensure_command_on_path = [](const fs::path& root) {
        const sc::fsutil::MadeFolders made = sc::first_run::presence_folders(root);
        (void)sc::platform::ensure_command_on_path(sc::paths::installed_exe_path(root),
                                                   sc::paths::command_on_path_note(root));
    };
    settings.create_start_menu_shortcut = [](const fs::path& root) { create_start_menu_shortcut(root); };
    settings.disable_start_at_login = [](const fs::path& root) -> sc::Result<void> {
        // Only an entry that is there is switched: none is nothing to turn off.
        if (!sc::platform::logon_entry_present())
            return sc::unexpected(sc::CoreError::other(std::string(sc::platform::kNoLogonEntry)));
        return sc::platform::set_logon_task_enabled(sc::paths::installed_exe_path(root), root, false);
    };
    settings.finish_setup_run = [](const fs::path& root, const ui::SetupRun& run) -> sc::Result<void> {
        ui::SetupCompletionSteps steps;
        steps.install = [](const fs::path& program, const fs::path& at) {
            return sc::first_run::install_program_copy(program, at);
        };
        // The web views may still write their data folder until this process
        // ends, so the folders go once it has.
        steps.schedule_removal = [](const fs::path& folder) { uninstall::schedule_self_removal(folder, std::cerr); };
        steps.show_error_box = [](const std::string& text) { show_error_box(text); };
        if (auto data = sc::platform::local_data_dir()) steps.web_data_dir = *data / std::string(sc::platform::kAppId);
        ui::finish_setup_run(root, run, steps);
        return {};
    };
    return settings;
}

// A copy other than the installed one on a device that has one, or a
// session: it takes the installed copy's place, whose agent stops first
// (without an installed copy, an agent that answers is left to run). While
// the app of this same version runs, the person is opening it again (the
// download they started it from): its window comes forward and nothing is
// stopped or installed. The copy installed opens its window: the login
// entry that starts it opens none of itself.
int install_from_another_copy(const fs::path& root, const fs::path& running, bool installed_missing) {
    sc::runtime::Runtime rt;
    if (installed_missing) {
        if (rt.block_on(sc::daemon::agent_calls::agent_answers())) return 0;
    } else {
        const RunningAgent agent = running_agent();
        if (agent.kind == RunningKind::Desktop && agent.version == sc::daemon::agent_version() && show_running_agent())
            return 0;
        rt.block_on(sc::daemon::agent_calls::stop_agent_and_wait(std::cerr));
    }
    const fs::path marker = sc::paths::open_preferences_marker(root);
    (void)sc::fsutil::write_file_creating_dirs(marker, "");
    if (auto installed = sc::first_run::install_program_copy(running, root); !installed) {
        std::error_code ignored;
        fs::remove(marker, ignored);
        const std::string text = installed.error().to_string();
        show_error_box(std::string(sc::platform::kProductName) + " could not finish installing.\n\n" + text);
        return fail(text);
    }
    std::printf("%s installed and starting.\n", std::string(sc::platform::kProductName).c_str());
    return 0;
}

// The desktop's shell, or the text of why it can't start when its module
// can't be loaded.
std::string run_desktop_ui(const fs::path& root, std::optional<ui::SetupRun> setup_run) {
    auto module = desktop_module();
    if (!module) return module.error().to_string();
    return (*module)->run_desktop_ui(root, std::move(setup_run), desktop_extras());
}

// Without the desktop module there is no message box: boxes are given up
// and the text goes where it goes before they are set up.
void show_error_box_or_print(const std::string& text) {
    if (auto module = desktop_module()) return (*module)->show_error_box(text);
    set_error_box_presenter(nullptr);
    show_error_box(text);
}

}  // namespace

void present_errors_in_boxes() { set_error_box_presenter(&show_error_box_or_print); }

sc::Result<void> run_supervised_child(const fs::path& root, sc::platform::DisplayLook display,
                                      const std::function<sc::Result<void>()>& agent_alone) {
    if (display != sc::platform::DisplayLook::reachable) {
        LOG_INFO(kTarget, "no display to show the desktop on; the agent runs without it");
        return agent_alone();
    }
    // Returns only when the desktop couldn't start; the agent then runs alone.
    const std::string failed = run_desktop_ui(root, std::nullopt);
    LOG_WARN(kTarget, "the desktop didn't start; the agent runs without it", {"error", failed});
    return agent_alone();
}

sc::Result<void> take_over_lone_agent() {
    if (running_agent().kind != RunningKind::Alone || take_over_from_lone_agent()) return {};
    return sc::unexpected(sc::CoreError::other(std::string(sc::platform::kProductName) + std::string(kLoneAgentStays)));
}

int run_desktop_role(const fs::path& root, bool root_existed) {
    const fs::path installed = sc::paths::installed_exe_path(root);
    // The supervisor's child runs the application, from whichever file the
    // supervisor started: the installed program or an update's on trial.
    if (sc::platform::is_supervised_child()) return fail(run_desktop_ui(root, std::nullopt));
    const auto running = sc::platform::current_exe_path();
    // The installed copy (or a program that can't tell where it runs from).
    // The same file, not the same spelling: a link in the path must not make
    // the installed copy look like a download.
    if (!running || sc::platform::is_current_exe(installed)) {
        switch (running_agent().kind) {
            case RunningKind::Desktop:
                (void)show_running_agent();
                return 0;
            case RunningKind::Alone:
                if (take_over_from_lone_agent()) break;
                show_error_box(std::string(sc::platform::kProductName) + std::string(kLoneAgentStays));
                return 1;
            case RunningKind::None:
                break;
        }
        // Started by hand: the application opens its preferences.
        (void)sc::fsutil::write_file_creating_dirs(sc::paths::open_preferences_marker(root), "");
        auto outcome = sc::platform::supervise_or_run(
            installed,
            [&]() -> sc::Result<void> {
                return sc::unexpected(
                    sc::CoreError::other(run_desktop_ui(root, std::nullopt)));
            },
            // The desktop role gets here only once the display answered.
            supervision_settings(root, sc::platform::DisplayLook::reachable), {});
        if (!outcome) return fail(outcome.error().to_string());
        return 0;
    }
    std::error_code ec;
    const bool installed_missing = !fs::exists(installed, ec);
    auto session = sc::state::load_session(root);
    const bool onboarded = session && *session;
    // A first run from a download: set-up runs from where the copy is.
    if (installed_missing && !onboarded) {
        if (show_running_agent()) return 0;
        return fail(run_desktop_ui(root, ui::SetupRun{*running, !root_existed}));
    }
    return install_from_another_copy(root, *running, installed_missing);
}

}  // namespace tarnwick::main
