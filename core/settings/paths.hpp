#pragma once
// The data root and every well-known path beneath it. Path functions only
// build paths: they neither look at nor create anything, and take the root the
// caller resolved once with data_root().

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace strell_core::paths {

// TARNWICK_ROOT when set and not empty (unchanged, relative stays relative),
// else the root of the installed copy that runs (installed_copy_root), else
// "Tarnwick-Strell" in the user's local data folder, else
// "./Tarnwick-Strell". Resolved on every call.
std::filesystem::path data_root();

// The data root the running program is the installed copy of: the folder
// of `<root>/tarnwick`, or of `<root>/bin/tarnwick`, followed through links
// (the `tarnwick` command on the PATH is one), when that folder holds the
// installed-copy marker or the root marker. None for any other copy.
std::optional<std::filesystem::path> installed_copy_root();

// `<root>/.tarnwick-installed`: written where the program copies itself into
// a root, so that the copy finds its root again wherever it is started from.
std::filesystem::path installed_copy_marker(const std::filesystem::path& root);

// Creates the root (0700 when it is new, as it holds the device's secrets) and
// its folders state, models, logs and previous, in that order. A root it
// creates gets the root marker first. Existing folders are fine; the first
// failure is returned and nothing after it is attempted.
[[nodiscard]] std::error_code ensure_data_folders(const std::filesystem::path& root);

// `<root>/.tarnwick-data-root`: the note that this program created the root,
// so that removing the program may remove the root whole. A root without it
// (one the user named, one from before the note) may hold the user's files.
std::filesystem::path data_root_marker(const std::filesystem::path& root);

std::filesystem::path state_dir(const std::filesystem::path& root);
// Where downloaded models live, one file (or folder) per model name.
std::filesystem::path models_dir(const std::filesystem::path& root);
// An engine's own folder, engines/<engine> ("llm" or "stt").
std::filesystem::path engines_dir(const std::filesystem::path& root, std::string_view engine);
std::filesystem::path logs_dir(const std::filesystem::path& root);
// The log of the language-model server serving `alias`: logs/llm-<alias>.log,
// each character other than an ASCII letter, digit, "-", "." or "_" written
// as one "_".
std::filesystem::path llama_server_log_path(const std::filesystem::path& root, std::string_view alias);
// The size note beside a file: its name followed by ".size". Downloads write
// the file's full length there, so a file cut short is told from a whole one.
std::filesystem::path size_note_path(const std::filesystem::path& file);
std::filesystem::path status_file(const std::filesystem::path& root);
std::filesystem::path desired_file(const std::filesystem::path& root);
std::filesystem::path session_file(const std::filesystem::path& root);
std::filesystem::path analytics_file(const std::filesystem::path& root);
std::filesystem::path open_preferences_marker(const std::filesystem::path& root);
std::filesystem::path setup_attempt_file(const std::filesystem::path& root);
std::filesystem::path model_settings_file(const std::filesystem::path& root);
std::filesystem::path connect_state_dir(const std::filesystem::path& root);

// The installed program, directly in the root.
std::filesystem::path installed_exe_path(const std::filesystem::path& root);
// The console copy in the root's bin folder, the one put on the user's path.
std::filesystem::path command_copy_path(const std::filesystem::path& root);
// The folder that keeps the program an update replaced, and that program.
std::filesystem::path previous_dir(const std::filesystem::path& root);
std::filesystem::path previous_binary_path(const std::filesystem::path& root);
// The new program an update stages beside the installed one, and the failed
// one a rollback puts aside: tarnwick-staged.
std::filesystem::path staged_binary_path(const std::filesystem::path& root);
// The new program while its update is on trial, beside the installed one,
// which stays the last confirmed program until the trial ends: tarnwick-trial.
std::filesystem::path trial_binary_path(const std::filesystem::path& root);
// The package an update downloads: state/update.pkg.
std::filesystem::path update_package_file(const std::filesystem::path& root);
// The record that follows an update from staging to its end: state/update.json.
std::filesystem::path update_record_file(const std::filesystem::path& root);
// The agent's supervisor's note of its process: state/supervisor.pid.
std::filesystem::path supervisor_pid_file(const std::filesystem::path& root);
// The folders outside the root that this program made (fsutil::MadeFolders):
// state/made-folders.
std::filesystem::path made_folders_note(const std::filesystem::path& root);
// The note that the `tarnwick` command was put on the user's PATH once:
// state/command-on-path, holding the folder of the link.
std::filesystem::path command_on_path_note(const std::filesystem::path& root);

// True when the running executable is the same file as the installed program,
// the program on trial or the console copy of this root, however it is spelled.
bool is_installed_copy(const std::filesystem::path& root);

}  // namespace strell_core::paths
