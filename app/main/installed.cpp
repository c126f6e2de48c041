#include "app/main/installed.hpp"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/main/cli.hpp"
#include "core/fsutil.hpp"
#include "core/json/record.hpp"
#include "core/log/log.hpp"
#include "core/paths.hpp"
#include "core/platform/app_identity.hpp"
#include "core/platform/desktop_entry.hpp"
#include "core/platform/executable.hpp"
#include "core/platform/known_folders.hpp"
#include "core/platform/process.hpp"
#include "core/platform/process_lookup.hpp"
#include "core/platform/service.hpp"
#include "core/state/records.hpp"

namespace tarnwick::main {

namespace fs = std::filesystem;
namespace paths = strell_core::paths;
namespace platform = strell_core::platform;

bool is_console_copy(const fs::path& root) {
    return platform::is_current_exe(paths::command_copy_path(root));
}

int launch_installed_copy(const std::vector<std::string>& args) {
    fs::path exe = paths::installed_exe_path(paths::data_root());
    platform::Command cmd(exe, std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
    cmd.stdin_stream = platform::Stdio::null();
    cmd.stdout_stream = platform::Stdio::null();
    cmd.stderr_stream = platform::Stdio::null();
    cmd.group = platform::ProcessGroup::Detached;
    auto child = platform::spawn(cmd);
    if (!child) {
        std::fprintf(stderr, "error: couldn't open %s: %s\n", exe.string().c_str(), child.error().message().c_str());
        return 1;
    }
    return 0;
}

namespace {
std::atomic<void (*)(const std::string&)> g_error_box_presenter{nullptr};
}  // namespace

void set_error_box_presenter(void (*present)(const std::string& text)) { g_error_box_presenter = present; }

void show_error_box(const std::string& text) {
    if (auto present = g_error_box_presenter.load()) return present(text);
    std::fprintf(stderr, "%s: %s\n", std::string(platform::kProductName).c_str(), text.c_str());
}

fs::path removal_mark_path(const fs::path& root) {
    fs::path r = root.lexically_normal();
    if (!r.has_filename() && r.has_parent_path()) r = r.parent_path();
    return r.parent_path() / (r.filename().string() + ".removing");
}

namespace {

bool remover_alive(const std::string& text) {
    auto remover = strell_core::json::read_text<strell_core::state::Remover>(text);
    if (!remover) return false;
    auto facts = platform::find_process(remover->pid);
    if (!facts) return false;
    return !remover->started || *remover->started == facts->started;
}

}  // namespace

bool removal_in_progress(const fs::path& root, std::chrono::milliseconds limit, const RemovalSettings& settings) {
    using clock = std::chrono::steady_clock;
    const fs::path mark = removal_mark_path(root);
    const auto start = clock::now();
    const auto grace = std::min(limit, settings.max_grace);
    std::optional<clock::time_point> stale_since;
    for (;;) {
        auto text = strell_core::fsutil::read_whole_file(mark);
        if (!text) return false;
        if (remover_alive(*text)) {
            stale_since.reset();
            if (clock::now() - start >= limit) return true;
        } else {
            if (!stale_since) stale_since = clock::now();
            if (clock::now() - *stale_since >= grace) {
                std::error_code ec;
                fs::remove(mark, ec);
                return false;
            }
        }
        std::this_thread::sleep_for(settings.poll);
    }
}

void remove_folder_retrying(const fs::path& folder, const RemovalSettings& settings) {
    std::error_code ec;
    for (int attempt = 1; attempt <= settings.remove_attempts; ++attempt) {
        ec.clear();
        fs::remove_all(folder, ec);
        if (!ec || ec == std::errc::no_such_file_or_directory) return;
        if (attempt < settings.remove_attempts) std::this_thread::sleep_for(settings.poll);
    }
    std::fprintf(stderr, "warning: could not remove %s (%s)\n", folder.string().c_str(), ec.message().c_str());
}

std::optional<fs::path> start_menu_shortcut_path() {
    auto base = platform::local_data_dir();
    if (!base) return std::nullopt;
    return *base / "applications" / (std::string(platform::kAppId) + ".desktop");
}

std::optional<std::string> desktop_entry_text(const fs::path& exe, const fs::path& root) {
    namespace entry = platform::desktop_entry;
    auto exec = entry::exec_value({exe.string()});
    auto path = entry::string_value(root.string());
    if (!exec || !path) return std::nullopt;
    std::string text = "[Desktop Entry]\nType=Application\n";
    text += "Name=" + std::string(platform::kProductName) + "\n";
    text += "Comment=" + std::string(platform::kProductName) + "\n";
    text += "Exec=" + *exec + "\n";
    text += "Path=" + *path + "\n";
    text += "Terminal=false\n";
    return text;
}

void create_start_menu_shortcut(const fs::path& root) {
    if (!paths::is_installed_copy(root)) return;
    auto link = start_menu_shortcut_path();
    if (!link) return;
    std::error_code ec;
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
