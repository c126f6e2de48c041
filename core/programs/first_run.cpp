#include "core/programs/first_run.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "core/files/fsutil.hpp"
#include "core/log/log.hpp"
#include "core/log/setup.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/app_identity.hpp"
#include "core/platform/command_path.hpp"
#include "core/platform/process.hpp"
#include "core/platform/replace_in_use.hpp"
#include "core/platform/service.hpp"
#include "core/platform/supervise.hpp"

namespace strell_core::first_run {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFirstRunTarget = "strell_core::first_run";

[[noreturn]] void end_process_now(int code) {
    // The log's batches and what stdio still holds of the program's own
    // printing go out first.
    strell_core::log::flush_logs();
    std::fflush(nullptr);
    ::_exit(code);
}

}  // namespace

Result<void> copy_program_into_root(const fs::path& source, const fs::path& root, const InstallSettings& settings) {
    if (auto ec = paths::ensure_data_folders(root)) return unexpected(fsutil::data_folder_failure(root, ec));

    const fs::path dest = paths::installed_exe_path(root);
    for (int attempt = 1;; ++attempt) {
        const std::error_code ec = platform::copy_file_in_use(dest, source);
        if (!ec) break;
        if (attempt >= settings.copy_attempts) {
            return unexpected(CoreError::other("could not replace " + dest.string() + " (" + ec.message() + "); is " +
                                               std::string(platform::kProductName) +
                                               " still running? Quit it and try again"));
        }
        LOG_DEBUG(kFirstRunTarget, "install copy retry", {"error", ec.message()});
        std::this_thread::sleep_for(settings.retry_wait);
    }
    // Started later through a link or by hand, the copy finds this root
    // again by this note beside it, with no --root.
    if (auto ec = fsutil::write_file_creating_dirs(paths::installed_copy_marker(root), root.native()))
        LOG_WARN(kFirstRunTarget, "the installed copy's note of its root wasn't written", {"error", ec.message()});
    return {};
}

fsutil::MadeFolders presence_folders(const fs::path& root) {
    std::vector<fs::path> folders;
    if (auto entry = platform::logon_entry_path()) folders.push_back(entry->parent_path());
    if (auto link = platform::command_link_path()) folders.push_back(link->parent_path());
    return fsutil::MadeFolders(paths::made_folders_note(root), folders);
}

Result<std::optional<platform::PathNote>> install_presence(const fs::path& root) {
    const fs::path installed = paths::installed_exe_path(root);
    const fsutil::MadeFolders made = presence_folders(root);
    if (auto task = platform::install_logon_task(installed, root); !task) return unexpected(std::move(task.error()));
    return platform::ensure_command_on_path(installed, paths::command_on_path_note(root));
}

Result<void> install_program_copy(const fs::path& source, const fs::path& root, const InstallSettings& settings) {
    if (auto copied = copy_program_into_root(source, root, settings); !copied) return copied;
    if (auto installed = install_presence(root); !installed) return unexpected(std::move(installed.error()));
    return {};
}

CoreError restart_agent(const fs::path& root) {
    // A supervisor that was ended alone can't start it again: this process does.
    if (platform::is_supervised_child() && platform::parent_still_there()) end_process_now(platform::kExitNewVersion);

    const fs::path program = paths::installed_exe_path(root);
    platform::Command cmd(program, {"run"});
    // Not marked: it becomes the agent's supervisor.
    cmd.env[std::string(platform::kSupervisedEnv)] = std::nullopt;
    cmd.stdin_stream = platform::Stdio::inherit();
    // Its own session: it becomes the agent's supervisor and must outlive
    // this process and the terminal or group it belonged to.
    cmd.group = platform::ProcessGroup::Detached;
    auto started = platform::spawn(cmd);
    if (!started) return CoreError::io(started.error(), "couldn't start " + program.string());
    end_process_now(platform::kExitNormal);
}

}  // namespace strell_core::first_run
