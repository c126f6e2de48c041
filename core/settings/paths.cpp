/*
 * Finds the data root, creates its basic folders and builds the paths beneath it. data_root()
 * tries the environment, then the markers beside the running program, then the user's data folder,
 * and its result is what the path functions take. ensure_data_folders() puts the root marker only
 * into a root it has just created, and installed_copy_root() later accepts that marker as well as
 * the installed-copy one. The installed, console and previous programs share one file name from a
 * single helper, so the search for a running copy and the layout agree.
 */
#include "core/settings/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/platform/app_identity.hpp"
#include "core/platform/env.hpp"
#include "core/platform/executable.hpp"
#include "core/platform/known_folders.hpp"

namespace strell_core::paths {

namespace {

constexpr const char* kRootFolderName = "Tarnwick-Strell";
std::string exe_name() { return std::string(platform::kCommandName) + std::string(platform::kExeSuffix); }

// Creates one folder. A folder that already exists is fine; a file or
// anything else in its place is an error.
std::error_code make_folder(const std::filesystem::path& dir, mode_t mode, bool* created) {
    *created = false;
    // mkdir itself tells whether the folder is new, with no separate look beforehand, so *created
    // is true only when this call made it. The caller's chmod and marker depend on that.
    if (::mkdir(dir.c_str(), mode) == 0) {
        *created = true;
        return {};
    }
    // Saved at once, because the is_directory() call below may change errno.
    const int err = errno;
    if (err == EEXIST) {
        std::error_code ec;
        // is_directory() follows links, so a link to a folder is accepted; a plain file leaves
        // EEXIST to be returned.
        if (std::filesystem::is_directory(dir, ec)) return {};
    }
    return {err, std::system_category()};
}

// The marker is written once, into a root this program has just made.
std::error_code write_root_marker(const std::filesystem::path& root) {
    // O_EXCL makes creation a single step that never truncates a marker already there; that case
    // comes back as EEXIST and counts as success.
    const int fd = ::open(data_root_marker(root).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EEXIST ? std::error_code{} : std::error_code{errno, std::system_category()};
    static constexpr std::string_view kNote = "Made by Tarnwick Strell, which removes this folder when it is uninstalled.\n";
    const ssize_t n = ::write(fd, kNote.data(), kNote.size());
    // Read before close(), which could overwrite errno.
    const int err = n < 0 ? errno : 0;
    ::close(fd);
    return err ? std::error_code{err, std::system_category()} : std::error_code{};
}

std::error_code make_folders(const std::filesystem::path& dir) {
    std::error_code ec;
    // Its bool result is false for folders that already exist, so only ec tells of a failure.
    // Folders made here get the ordinary mode, not the root's 0700.
    std::filesystem::create_directories(dir, ec);
    return ec;
}

}  // namespace

std::filesystem::path data_root() {
    // Comes first, so the variable wins even for an installed copy.
    if (auto v = platform::env_var("TARNWICK_ROOT"); v && !v->empty()) return std::filesystem::path(*v);
    if (auto own = installed_copy_root()) return *own;
    // With no local data folder the root is relative, and so depends on the working directory.
    std::filesystem::path base = platform::local_data_dir().value_or(std::filesystem::path("."));
    return base / kRootFolderName;
}

std::filesystem::path installed_copy_marker(const std::filesystem::path& root) { return root / ".tarnwick-installed"; }

std::optional<std::filesystem::path> installed_copy_root() {
    const auto running = platform::current_exe_path();
    // The staged and trial names differ from exe_name(), so a program running under either gets
    // none here, and data_root() moves on to the local data folder unless the variable is set.
    if (!running || running->filename() != exe_name()) return std::nullopt;
    // The program's own folder is tried first. For r/bin/<program> the test below matches too, so
    // the candidates are r/bin and then r.
    std::vector<std::filesystem::path> folders{running->parent_path()};
    // The console copy sits in the root's bin folder.
    if (command_copy_path(folders.front().parent_path()) == *running) folders.push_back(folders.front().parent_path());
    for (const std::filesystem::path& folder : folders) {
        // The error_code overloads make a marker that can't be examined count as absent instead of
        // throwing.
        std::error_code ec;
        if (std::filesystem::is_regular_file(installed_copy_marker(folder), ec) ||
            std::filesystem::is_regular_file(data_root_marker(folder), ec))
            return folder;
    }
    return std::nullopt;
}

std::error_code ensure_data_folders(const std::filesystem::path& root) {
    // "a/b/" names the folder "a/b"; drop the trailing separator so that the
    // root itself, not its parent, is the folder created with the private mode.
    std::filesystem::path dir = root;
    // The second test leaves a bare "/" as it is, since it has no last part to drop.
    if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();

    // A plain relative name such as "data" has an empty parent, and there is nothing to create for
    // it.
    if (std::filesystem::path parent = dir.parent_path(); !parent.empty()) {
        if (std::error_code ec = make_folders(parent)) return ec;
    }
    bool created = false;
    // An existing root comes back with created false, so its mode is left alone and it gets no
    // marker.
    if (std::error_code ec = make_folder(dir, 0700, &created)) return ec;
    // mkdir's mode passes through the umask; make the new root exactly 0700.
    if (created && ::chmod(dir.c_str(), 0700) != 0) return {errno, std::system_category()};
    if (created) {
        if (std::error_code ec = write_root_marker(dir)) return ec;
    }

    // These ask for 0777 and let the umask narrow it; in a new root, the 0700 above them is what
    // keeps other users out. `created` is reused only because make_folder() needs somewhere to
    // write.
    for (const std::filesystem::path& sub : {state_dir(dir), models_dir(dir), logs_dir(dir), previous_dir(dir)}) {
        if (std::error_code ec = make_folder(sub, 0777, &created)) return ec;
    }
    return {};
}

std::filesystem::path data_root_marker(const std::filesystem::path& root) { return root / ".tarnwick-data-root"; }
std::filesystem::path state_dir(const std::filesystem::path& root) { return root / "state"; }
std::filesystem::path status_file(const std::filesystem::path& root) { return state_dir(root) / "status.json"; }
std::filesystem::path desired_file(const std::filesystem::path& root) { return state_dir(root) / "desired.json"; }
std::filesystem::path session_file(const std::filesystem::path& root) { return root / "session.json"; }
std::filesystem::path analytics_file(const std::filesystem::path& root) {
    return state_dir(root) / "analytics.json";
}

std::filesystem::path models_dir(const std::filesystem::path& root) { return root / "models"; }
// `engine` must be a relative name, since joining an absolute path would discard the root.
// ensure_data_folders() doesn't create this folder.
std::filesystem::path engines_dir(const std::filesystem::path& root, std::string_view engine) {
    return root / "engines" / engine;
}
std::filesystem::path logs_dir(const std::filesystem::path& root) { return root / "logs"; }

std::filesystem::path llama_server_log_path(const std::filesystem::path& root, std::string_view alias) {
    std::string name = "llm-";
    for (char ch : alias) {
        const auto c = static_cast<unsigned char>(ch);
        // In UTF-8 the bytes after a character's first have the form 10xxxxxx. Skipping them makes
        // a two-byte letter one "_", written for its first byte.
        if ((c & 0xC0) == 0x80) continue;  // the rest of a character already written
        // A slash isn't kept, so an alias can't name a file outside the logs folder. Different
        // aliases may share a log: "a/b" and "a:b" both give llm-a_b.log.
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_';
        name += kept ? ch : '_';
    }
    name += ".log";
    return logs_dir(root) / name;
}

std::filesystem::path size_note_path(const std::filesystem::path& file) {
    std::filesystem::path note = file;
    // += adds to the name without a separator, so "m.bin" becomes "m.bin.size"; "/" would name a
    // file inside it instead.
    note += ".size";
    return note;
}
std::filesystem::path open_preferences_marker(const std::filesystem::path& root) {
    return state_dir(root) / "open-preferences";
}
std::filesystem::path setup_attempt_file(const std::filesystem::path& root) {
    return state_dir(root) / "setup-attempt.json";
}
std::filesystem::path model_settings_file(const std::filesystem::path& root) {
    return state_dir(root) / "model-settings.json";
}
// ensure_data_folders() makes the state folder but not this one within it.
std::filesystem::path connect_state_dir(const std::filesystem::path& root) { return state_dir(root) / "connect"; }

std::filesystem::path installed_exe_path(const std::filesystem::path& root) { return root / exe_name(); }
std::filesystem::path command_copy_path(const std::filesystem::path& root) { return root / "bin" / exe_name(); }
std::filesystem::path previous_dir(const std::filesystem::path& root) { return root / "previous"; }
std::filesystem::path previous_binary_path(const std::filesystem::path& root) {
    return previous_dir(root) / exe_name();
}
// The platform's suffix goes after "-staged", so the file still ends as an executable does.
std::filesystem::path staged_binary_path(const std::filesystem::path& root) {
    return root / (std::string(platform::kCommandName) + "-staged" + std::string(platform::kExeSuffix));
}
std::filesystem::path trial_binary_path(const std::filesystem::path& root) {
    return root / (std::string(platform::kCommandName) + "-trial" + std::string(platform::kExeSuffix));
}
std::filesystem::path update_package_file(const std::filesystem::path& root) {
    return state_dir(root) / "update.pkg";
}
std::filesystem::path update_record_file(const std::filesystem::path& root) {
    return state_dir(root) / "update.json";
}

std::filesystem::path supervisor_pid_file(const std::filesystem::path& root) {
    return state_dir(root) / "supervisor.pid";
}
std::filesystem::path made_folders_note(const std::filesystem::path& root) {
    return state_dir(root) / "made-folders";
}
std::filesystem::path command_on_path_note(const std::filesystem::path& root) {
    return state_dir(root) / "command-on-path";
}

// Compares files and needs no marker, unlike installed_copy_root(). The staged and previous
// programs aren't among the candidates, so running from either path alone doesn't count as
// installed.
bool is_installed_copy(const std::filesystem::path& root) {
    for (const auto& candidate : {installed_exe_path(root), trial_binary_path(root), command_copy_path(root)}) {
        if (platform::is_current_exe(candidate)) return true;
    }
    return false;
}

}  // namespace strell_core::paths
