#pragma once
// The program's copies on a device (the installed copy in the data root, the
// console copy in its `bin` folder, any copy the user starts), the hand-over
// to the installed copy, the removal mark an uninstall leaves beside the data
// root, and the desktop entry that starts the installed copy.

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "app/uninstall/removal.hpp"
#include "core/platform/display.hpp"
#include "core/platform/supervise.hpp"

namespace tarnwick::main {

struct RemovalSettings {
    std::chrono::milliseconds poll{250};
    std::chrono::milliseconds max_grace{12'000};
    int remove_attempts = 20;
};

// True when the running program is the console copy `<root>/bin/tarnwick`
// (same file, however the paths are spelled).
bool is_console_copy(const std::filesystem::path& root);

// A test stops the program at a named step of an update's file work, to kill
// it there as a power cut or a kill would: when `state/test-stop-at` in the
// root names the step as the process starts, it stops itself (SIGSTOP) as it
// gets there. Without the file, nothing is set up.
void stop_at_test_marker(const std::filesystem::path& root);

// Writes "error: {text}" on standard error; returns the exit code of a
// failed start, 1.
int fail(const std::string& text);

// How the agent of `root` is supervised: the supervisor notes its process in
// the state folder, starts a new version its update put on trial and
// watches it, putting it aside when it can't go on. `display`: how the
// display looked as this process started; a display that was there and is
// gone later ends the supervision's session.
strell_core::platform::SuperviseSettings supervision_settings(const std::filesystem::path& root,
                                                              strell_core::platform::DisplayLook display);

// Starts the installed copy with this process's arguments (after the program
// name), detached, with its standard streams on the null device, and does not
// wait for it. 0 when it started; otherwise "error: couldn't open {}: {}" on
// standard error and 1.
int launch_installed_copy(const std::vector<std::string>& args);

// Shows an error where it must be seen without a console: through the
// presenter the program installed (a modal message box of the window
// toolkit), else on standard error with the product name.
void show_error_box(const std::string& text);
void set_error_box_presenter(void (*present)(const std::string& text));

// `<parent of root>/<root's folder name>.removing`.
using uninstall::removal_mark_path;

// True while a living remover named by the mark keeps it for `limit`; false
// as soon as the mark is gone, or once the mark has been stale (unreadable,
// or its process gone or reused) for the grace time, after which the mark is
// deleted.
bool removal_in_progress(const std::filesystem::path& root, std::chrono::milliseconds limit,
                         const RemovalSettings& settings = {});

// Deletes a folder (or a file) with everything in it, retrying; warns once
// on `err` when the last attempt fails: "warning: could not remove {} ({})".
void remove_folder_retrying(const std::filesystem::path& folder, std::ostream& err,
                            const RemovalSettings& settings = {});

// The data root's removal. A root this program made (it holds the root
// marker) goes whole. Any other may hold the user's files: only the
// program's own entries go (session.json, the programs (staged and on trial
// too), state, models, engines, logs, previous, bin, the installed copy's
// note), then the folder if that left it empty, else
// "warning: {} wasn't removed: it isn't a folder Tarnwick Strell made". The
// home folder, a folder above it and `/` are never removed, marker or not,
// and in them only the program's own files go: folders named like `bin` or
// `logs` there are the user's as likely as not.
void remove_data_root(const std::filesystem::path& root, std::ostream& err, const RemovalSettings& settings = {});

// How much of a data root remove_data_root takes.
enum class RootRemoval {
    whole,        // a root this program made
    own_entries,  // any other: the program's entries, then the folder if empty
    own_files,    // the home folder, a folder above it or `/`: the program's files
};
// For the resolved root, given the resolved home folder (none when unknown)
// and whether the root holds the root marker.
RootRemoval root_removal_for(const std::filesystem::path& canonical_root,
                             const std::optional<std::filesystem::path>& canonical_home, bool marked);

// The uninstall's file removal: the `tarnwick` command link, the data root
// (remove_data_root), the web views' data folder, the desktop entry and the
// root's removal mark. Blocks while it works; every failure is a warning on
// `err`.
void remove_installation(const std::filesystem::path& root, std::ostream& err, const RemovalSettings& settings = {});

// The desktop entry that starts the installed copy:
// `$XDG_DATA_HOME/applications/com.tarnwick.strell.desktop`; nothing when no
// data folder is known.
std::optional<std::filesystem::path> start_menu_shortcut_path();

// The entry's icon: `$XDG_DATA_HOME/icons/hicolor/scalable/apps/com.tarnwick.strell.svg`.
std::optional<std::filesystem::path> start_menu_icon_path();

// Writes the desktop entry and its icon when the running program is an
// installed copy and they don't exist yet; an existing entry is left as it
// is. Failures are only logged (debug).
void create_start_menu_shortcut(const std::filesystem::path& root);

// The text of the desktop entry for the installed program; nothing when a
// path holds a control character or is not UTF-8, which no entry can carry.
std::optional<std::string> desktop_entry_text(const std::filesystem::path& exe, const std::filesystem::path& root);

}  // namespace tarnwick::main
