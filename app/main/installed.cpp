/*
 * Manages the installed copy over its life: it sets up the supervision of its agent, starts it
 * detached, writes its desktop entry and takes it off the device again. Uninstalling and starting
 * meet at the removal mark, a file beside the data root: removal_in_progress waits on it, and
 * remove_installation deletes it only after the root has been dealt with. The folders noted while
 * the desktop entry is created are read back by the uninstall, which must do so before the root
 * holding that note goes. How much of a root may be deleted is decided by root_removal_for alone,
 * apart from the deleting.
 */
#include "app/main/installed.hpp"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>
#include <thread>

#include "app/main/cli.hpp"
#include "app/ui/context/assets.hpp"
#include "core/files/fsutil.hpp"
#include "core/json/record.hpp"
#include "core/log/log.hpp"
#include "core/daemon/ipc/client.hpp"
#include "core/settings/facts.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/app_identity.hpp"
#include "core/update/boot_guard.hpp"
#include "core/platform/command_path.hpp"
#include "core/platform/desktop_entry.hpp"
#include "core/platform/display.hpp"
#include "core/platform/executable.hpp"
#include "core/platform/known_folders.hpp"
#include "core/platform/local_socket.hpp"
#include "core/platform/process.hpp"
#include "core/platform/process_lookup.hpp"
#include "core/platform/service.hpp"
#include "core/state/records.hpp"
#include "core/base/text.hpp"

namespace tarnwick::main {

namespace fs = std::filesystem;
namespace paths = strell_core::paths;
namespace platform = strell_core::platform;

// The menu entry's icon in the asset table.
constexpr std::string_view kMenuIconAsset = "/assets/icons/app.svg";

bool is_console_copy(const fs::path& root) {
    return platform::is_current_exe(paths::command_copy_path(root));
}

// The callbacks capture `root` by value, because the supervisor calls them long after this
// function's reference may have ended. Each test timing replaces a setting only when it is given;
// otherwise the default in SuperviseSettings stands.
platform::SuperviseSettings supervision_settings(const fs::path& root, platform::DisplayLook display) {
    namespace update = strell_core::update;
    platform::SuperviseSettings s;
    s.trial.start = [root] { return update::start_for_trial(root); };
    s.trial.on_trial = [root] { return update::update_on_trial(root); };
    s.trial.roll_back = [root] { return update::roll_back_unconfirmed_update(root, update::RollbackCause::failed); };
    s.trial.count_start = [root] { update::count_trial_start(root); };
    s.pid_file = paths::supervisor_pid_file(root);
    namespace facts = strell_core::facts;
    if (auto limit = facts::test_timing("trial_start_limit")) s.new_version_start_limit = *limit;
    if (auto limit = facts::test_timing("stop_patience")) s.stop_patience = *limit;
    if (auto delay = facts::test_timing("restart_delay")) s.first_delay = *delay;
    // The main loop is asked whether it still answers: a stopped process or
    // a stuck loop is ended and started again.
    const auto answer_limit = facts::test_timing("ping_limit").value_or(std::chrono::seconds(5));
    s.liveness.answers = [answer_limit] {
        return strell_core::daemon::ipc::agent_answers_ping(strell_core::daemon::ipc::control_pipe_path(), answer_limit);
    };
    if (auto every = facts::test_timing("liveness_interval")) s.liveness.interval = *every;
    if (auto limit = facts::test_timing("first_answer_limit")) s.liveness.first_answer_limit = *limit;
    // A display that was there when the supervision began and is gone now:
    // the session it served has ended.
    if (display == platform::DisplayLook::reachable)
        s.session_ended = [] { return platform::look_at_display() == platform::DisplayLook::gone; };
    // For a start without a reachable display `session_ended` stays unset, so that an agent on a
    // server isn't ended for lacking a display it never had.
    return s;
}

void stop_at_test_marker(const fs::path& root) {
    namespace update = strell_core::update;
    // Read once: the marker is there before the start it is for, or not at all.
    auto named = strell_core::fsutil::read_whole_file(paths::state_dir(root) / "test-stop-at");
    if (!named) return;
    // The name is trimmed, so a newline at the end of the file doesn't spoil the match, and copied
    // into the observer, which outlives the text read here.
    update::set_update_step_observer([step_name = std::string(strell_core::text::trim_ascii_space(*named))](
                                         update::UpdateStep step) {
        // SIGSTOP halts the whole process at this point; the observer returns only if something
        // continues it.
        if (step_name == update::update_step_name(step)) ::raise(SIGSTOP);
        return false;
    });
}

int fail(const std::string& text) {
    std::fprintf(stderr, "error: %s\n", text.c_str());
    return 1;
}

int launch_installed_copy(const std::vector<std::string>& args) {
    fs::path exe = paths::installed_exe_path(paths::data_root());
    // Skips the program name: {"tarnwick", "run"} passes on {"run"}. An empty list has no first
    // element to step over, hence the 0.
    platform::Command cmd(exe, std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
    cmd.stdin_stream = platform::Stdio::null();
    cmd.stdout_stream = platform::Stdio::null();
    cmd.stderr_stream = platform::Stdio::null();
    cmd.group = platform::ProcessGroup::Detached;
    auto child = platform::spawn(cmd);
    // Only a failed spawn is reported. A child that starts and then exits at once still gives 0,
    // as nobody waits for it.
    if (!child) {
        return fail("couldn't open " + exe.string() + ": " + child.error().message());
    }
    return 0;
}

namespace {
// Null until a presenter is installed; atomic, so that one thread may install it while another
// reports an error.
std::atomic<void (*)(const std::string&)> g_error_box_presenter{nullptr};
}  // namespace

void set_error_box_presenter(void (*present)(const std::string& text)) { g_error_box_presenter = present; }

void show_error_box(const std::string& text) {
    // Loaded once, so that the pointer tested is the one called.
    if (auto present = g_error_box_presenter.load()) return present(text);
    std::fprintf(stderr, "%s: %s\n", std::string(platform::kProductName).c_str(), text.c_str());
}

namespace {

// Tells whether the process named in a mark is still the one that wrote it. A process id alone can
// be reused, so the start time is compared too: a mark for process 4120 started at 900 is stale
// when 4120 now started at 1500. A mark without a start time is believed as long as its process id
// is in use.
bool remover_alive(const std::string& text) {
    auto remover = strell_core::json::read_text<strell_core::state::Remover>(text);
    if (!remover) return false;
    auto facts = platform::find_process(remover->pid);
    if (!facts) return false;
    return !remover->started || *remover->started == facts->started;
}

}  // namespace

// Polls the mark until it is gone, has been stale for the grace time, or a living remover has
// outlasted `limit`. The two waits can add up: with a limit of 60 s and the default grace of 12 s,
// a remover that dies at 59 s makes this return false at about 71 s.
bool removal_in_progress(const fs::path& root, std::chrono::milliseconds limit, const RemovalSettings& settings) {
    using clock = std::chrono::steady_clock;
    const fs::path mark = removal_mark_path(root);
    const auto start = clock::now();
    // A short limit shortens the grace too: 2 s gives 2 s, not 12. With a limit of 0 the first
    // look decides, and a stale mark is deleted at once.
    const auto grace = std::min(limit, settings.max_grace);
    std::optional<clock::time_point> stale_since;
    for (;;) {
        auto text = strell_core::fsutil::read_whole_file(mark);
        if (!text) return false;
        if (remover_alive(*text)) {
            // Staleness must last without a break: a living remover seen in between starts the
            // grace time afresh.
            stale_since.reset();
            if (clock::now() - start >= limit) return true;
        } else {
            if (!stale_since) stale_since = clock::now();
            // The grace gives a mark caught half written, or one passing to another process, time
            // to name a living remover before it is deleted.
            if (clock::now() - *stale_since >= grace) {
                std::error_code ec;
                fs::remove(mark, ec);
                return false;
            }
        }
        std::this_thread::sleep_for(settings.poll);
    }
}

// With the defaults, 20 attempts have 19 pauses of 250 ms between them, so a folder that won't go
// blocks the caller for at least 4.75 s.
void remove_folder_retrying(const fs::path& folder, std::ostream& err, const RemovalSettings& settings) {
    std::error_code ec;
    for (int attempt = 1; attempt <= settings.remove_attempts; ++attempt) {
        ec.clear();
        fs::remove_all(folder, ec);
        // Something already missing counts as removed, so callers needn't check that a path
        // exists.
        if (!ec || ec == std::errc::no_such_file_or_directory) return;
        if (attempt < settings.remove_attempts) std::this_thread::sleep_for(settings.poll);
    }
    err << "warning: could not remove " << folder.string() << " (" << ec.message() << ")\n";
}

namespace {

// The home folder as the uninstall compares it; none when unknown.
std::optional<fs::path> resolved_home() {
    auto home = platform::profile_dir();
    if (!home) return std::nullopt;
    std::error_code ec;
    // Resolved like the root it is compared with, so that a home reached through a link is still
    // recognized. If that fails, the path is only tidied as text.
    fs::path resolved = fs::weakly_canonical(*home, ec);
    return ec ? home->lexically_normal() : resolved;
}

}  // namespace

// With the home folder /home/u, a root of /home or / gives own_files, marker or not; /home/u/data
// gives whole with the marker and own_entries without it.
RootRemoval root_removal_for(const fs::path& canonical_root, const std::optional<fs::path>& canonical_home,
                             bool marked) {
    const bool holds_home = canonical_root == canonical_root.root_path() ||
                            (canonical_home && strell_core::fsutil::path_below(*canonical_home, canonical_root).has_value());
    // Must come before the marker is considered: a marker in a folder that holds the home folder
    // would otherwise let all of it be deleted.
    if (holds_home) return RootRemoval::own_files;
    return marked ? RootRemoval::whole : RootRemoval::own_entries;
}

namespace {

void warn_not_made_here(const fs::path& root, std::ostream& err) {
    err << "warning: " << root.string() << " wasn't removed: it isn't a folder " << platform::kProductName << " made\n";
}

}  // namespace

void remove_data_root(const fs::path& root, std::ostream& err, const RemovalSettings& settings) {
    std::error_code ec;
    // Resolved, so that "~/.", a link or a relative spelling can't hide
    // which folder this is.
    const fs::path folder = fs::canonical(root, ec);
    // A root that doesn't exist needs no removal and no warning. With any other error the folder
    // can't be identified, so nothing in it is touched.
    if (ec) {
        if (!strell_core::fsutil::is_not_found(ec))
            err << "warning: could not remove " << root.string() << " (" << ec.message() << ")\n";
        return;
    }
    // A file named as the root holds nothing of the program's, and is the
    // user's: it stays.
    if (!fs::is_directory(folder, ec)) return warn_not_made_here(root, err);
    // The marker is looked up before the deletions below, which include the marker itself. If the
    // lookup fails the root counts as unmarked, which deletes less.
    const RootRemoval how =
        root_removal_for(folder, resolved_home(), fs::is_regular_file(paths::data_root_marker(folder), ec));
    if (how == RootRemoval::whole) {
        remove_folder_retrying(folder, err, settings);
        return;
    }

    // Built on the resolved folder, while warnings about the root show it as the caller spelled
    // it.
    const fs::path own_files[] = {paths::data_root_marker(folder), paths::installed_copy_marker(folder),
                                  paths::session_file(folder), paths::installed_exe_path(folder),
                                  paths::staged_binary_path(folder), paths::trial_binary_path(folder)};
    for (const fs::path& file : own_files) remove_folder_retrying(file, err, settings);
    // Skipped for own_files, where a folder with one of these names may be the user's own.
    if (how == RootRemoval::own_entries) {
        const fs::path own_folders[] = {paths::state_dir(folder), paths::models_dir(folder), folder / "engines",
                                        paths::logs_dir(folder), paths::previous_dir(folder),
                                        paths::command_copy_path(folder).parent_path()};
        for (const fs::path& sub : own_folders) remove_folder_retrying(sub, err, settings);
        ec.clear();
        // Unlike remove_all, this takes only an empty folder, so a user's file left in the root
        // keeps it in place.
        if (fs::remove(folder, ec) || !ec || strell_core::fsutil::is_not_found(ec)) return;
        // Systems report a folder that isn't empty with either of these errors. That is an
        // expected end, told by the warning below rather than as a failure.
        if (ec != std::errc::directory_not_empty && ec != std::errc::file_exists) {
            err << "warning: could not remove " << root.string() << " (" << ec.message() << ")\n";
            return;
        }
    }
    warn_not_made_here(root, err);
}

void remove_installation(const fs::path& root, std::ostream& err, const RemovalSettings& settings) {
    // Read before the root goes: the folders outside it that this program made.
    std::vector<fs::path> made = strell_core::fsutil::read_made_folders(paths::made_folders_note(root));
    // While the program is still there, so that only a link to it goes.
    platform::remove_path_entries(paths::installed_exe_path(root));
    // The mark lies outside the root and is still there during this step, so a start of the
    // program meanwhile can see that a removal is under way.
    remove_data_root(root, err, settings);
    if (auto data = platform::local_data_dir()) remove_folder_retrying(*data / std::string(platform::kAppId), err, settings);
    std::error_code ec;
    if (auto entry = start_menu_shortcut_path()) fs::remove(*entry, ec);
    if (auto icon = start_menu_icon_path()) fs::remove(*icon, ec);
    fs::remove(removal_mark_path(root), ec);
    // What the agent's pipe leaves beside its socket, unless an agent holds it.
    platform::remove_local_socket_files(strell_core::daemon::ipc::control_pipe_path());
    // Last, because the noted folders may be the ones that held the desktop entry and icon removed
    // above.
    strell_core::fsutil::remove_made_folders(std::move(made));
}

std::optional<fs::path> start_menu_shortcut_path() {
    auto base = platform::local_data_dir();
    if (!base) return std::nullopt;
    return *base / "applications" / (std::string(platform::kAppId) + ".desktop");
}

std::optional<fs::path> start_menu_icon_path() {
    auto base = platform::local_data_dir();
    if (!base) return std::nullopt;
    return *base / "icons" / "hicolor" / "scalable" / "apps" / (std::string(platform::kAppId) + ".svg");
}

std::optional<std::string> desktop_entry_text(const fs::path& exe, const fs::path& root) {
    namespace entry = platform::desktop_entry;
    // Exec is a command line and Path a plain string, so each has its own escaping. Both are
    // checked before any text is built, so a caller gets a complete entry or none.
    auto exec = entry::exec_value({exe.string()});
    auto path = entry::string_value(root.string());
    if (!exec || !path) return std::nullopt;
    std::string text = "[Desktop Entry]\nType=Application\n";
    text += "Name=" + std::string(platform::kProductName) + "\n";
    // What the entry is for, beside its name (which the menu shows already).
    text += "Comment=Run AI models on this computer and use them in your apps\n";
    text += "Exec=" + *exec + "\n";
    // In a desktop entry, Path is the working directory the program starts in.
    text += "Path=" + *path + "\n";
    // A theme name, not a path: it must match the file name, without .svg, that
    // start_menu_icon_path gives.
    text += "Icon=" + std::string(platform::kAppId) + "\n";
    text += "Terminal=false\n";
    return text;
}

void create_start_menu_shortcut(const fs::path& root) {
    if (!paths::is_installed_copy(root)) return;
    auto link = start_menu_shortcut_path();
    if (!link) return;
    std::vector<fs::path> folders{link->parent_path()};
    if (auto icon = start_menu_icon_path()) folders.push_back(icon->parent_path());
    // Set up before the writes below can create these folders, using the note that
    // remove_installation reads later.
    const strell_core::fsutil::MadeFolders made(paths::made_folders_note(root), folders);
    std::error_code ec;
    // The entry's icon, by its name in the user's icon theme folder.
    if (auto icon = start_menu_icon_path(); icon && !fs::exists(*icon, ec)) {
        const auto* image = ui::context::find_asset(kMenuIconAsset);
        // An asset that isn't found gives an empty error code, so nothing is logged. No trouble
        // with the icon keeps the entry from being written.
        if (auto failed = image ? strell_core::fsutil::write_file_creating_dirs(*icon, image->bytes) : std::error_code())
            LOG_DEBUG("tarnwick::ui::win_shortcut", "Start-menu icon not written", {"error", failed.message()});
    }
    // Tested apart from the icon, so that a lost icon is restored even when the entry exists.
    if (fs::exists(*link, ec)) return;
    auto text = desktop_entry_text(paths::installed_exe_path(root), root);
    if (!text) {
        LOG_DEBUG("tarnwick::ui::win_shortcut", "Start-menu shortcut not created",
                  {"error", platform::kRootNotInEntry});
        return;
    }
    auto failed = strell_core::fsutil::write_file_creating_dirs(*link, *text);
    if (failed) LOG_DEBUG("tarnwick::ui::win_shortcut", "Start-menu shortcut not created", {"error", failed.message()});
}

}  // namespace tarnwick::main
