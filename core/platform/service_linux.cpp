/*
 * Builds the desktop entry that starts the agent at login, writes or removes it, and can start the
 * same command directly. Installing and switching both go through write_logon_entry, which writes
 * the whole text anew, so other keys added to the file are lost. No state is kept in memory:
 * whether the start is on is read from the entry's Hidden key at each call. Without a config
 * folder, writing is an error, while the queries answer false.
 */
#include "core/platform/service.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "core/files/fsutil.hpp"
#include "core/platform/app_identity.hpp"
#include "core/platform/desktop_entry.hpp"
#include "core/platform/known_folders.hpp"
#include "core/platform/process.hpp"
#include "core/base/text.hpp"

namespace strell_core::platform {

namespace fs = std::filesystem;

namespace {

CoreError no_config_folder() {
    return CoreError::io(std::make_error_code(std::errc::no_such_file_or_directory),
                         "no folder for the start-at-login entry (neither XDG_CONFIG_HOME nor HOME is set)");
}

// A path as the session's launcher must see it: it starts the entry from
// its own working folder.
fs::path absolute_path(const fs::path& p) {
    // Only puts the current folder in front of a relative path; the file need not exist. If that
    // folder can't be found out, the path is used as given.
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    return ec ? p : abs;
}

Result<void> write_logon_entry(const fs::path& program, const fs::path& root, bool hidden) {
    // The text comes first: a path that can't be written in an entry fails here, before the
    // existing entry is touched.
    auto text = logon_entry_text(program, root, hidden);
    if (!text) return unexpected(text.error());
    auto entry = logon_entry_path();
    if (!entry) return unexpected(no_config_folder());
    if (auto ec = fsutil::write_file_creating_dirs(*entry, *text)) {
        return unexpected(fsutil::write_failure(entry->string(), ec));
    }
    return {};
}

}  // namespace

std::optional<fs::path> logon_entry_path() {
    auto config = roaming_data_dir();
    if (!config) return std::nullopt;
    return *config / "autostart" / (std::string(kAppId) + ".desktop");
}

bool logon_entry_present() {
    const auto entry = logon_entry_path();
    // With an error code the lookup doesn't throw; a failed one counts as no entry.
    std::error_code ec;
    return entry && fs::exists(*entry, ec);
}

Result<std::string> logon_entry_text(const fs::path& program, const fs::path& root, bool hidden) {
    auto exec = desktop_entry::exec_value(
        {absolute_path(program).string(), "run", "--root", absolute_path(root).string()});
    if (!exec) return unexpected(CoreError::other(std::string(kRootNotInEntry)));
    std::string text = "[Desktop Entry]\nType=Application\n";
    text += "Name=" + std::string(kProductName) + "\n";
    text += "Exec=" + *exec + "\n";
    text += "Terminal=false\n";
    text += hidden ? "Hidden=true\n" : "Hidden=false\n";
    return text;
}

Result<void> install_logon_task(const fs::path& program, const fs::path& root) {
    if (auto written = write_logon_entry(program, root, /*hidden=*/false); !written) return written;
    // If the start fails, the entry just written stays, so the next login still tries.
    return run_logon_task(program, root);
}

Result<void> run_logon_task(const fs::path& program, const fs::path& root) {
    // Runs from the arguments, not from the entry's text, so it works with the entry missing or
    // switched off too.
    Command cmd(absolute_path(program), {"run", "--root", absolute_path(root).string()});
    cmd.stdin_stream = Stdio::null();
    cmd.stdout_stream = Stdio::null();
    cmd.stderr_stream = Stdio::null();
    cmd.group = ProcessGroup::Detached;
    // The agent outlives this process and is never waited for here: the
    // Child is dropped at once.
    auto started = spawn(cmd);
    if (!started) return unexpected(CoreError::io(started.error(), "couldn't start " + cmd.program.string()));
    return {};
}

Result<void> delete_logon_task() {
    auto entry = logon_entry_path();
    if (!entry) return unexpected(CoreError::other(std::string(kNoLogonEntry)));
    std::error_code ec;
    // A file that isn't there makes remove return false without an error, which falls through to
    // the last line.
    if (fs::remove(*entry, ec)) return {};
    if (ec && !fsutil::is_not_found(ec)) return unexpected(CoreError::io(ec));
    return unexpected(CoreError::other(std::string(kNoLogonEntry)));
}

Result<void> set_logon_task_enabled(const fs::path& program, const fs::path& root, bool enabled) {
    // Switching off keeps the file with Hidden=true, so logon_entry_present stays true; a missing
    // entry is created either way.
    return write_logon_entry(program, root, /*hidden=*/!enabled);
}

Result<bool> logon_task_enabled() {
    auto entry = logon_entry_path();
    if (!entry) return false;
    auto text = fsutil::read_file_if_present(*entry);
    if (!text) {
        return unexpected(CoreError::other("the start-at-login entry can't be read: " + text.error().message()));
    }
    if (!*text) return false;
    auto hidden = desktop_entry::entry_value(**text, "Hidden");
    // No Hidden key means on, and only "true" in any letter case means off: "True" is off, "1" is
    // on.
    return !hidden || text::lower_ascii(*hidden) != "true";
}

}  // namespace strell_core::platform
