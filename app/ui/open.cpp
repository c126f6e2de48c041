#include "app/ui/open.hpp"

#include <mutex>
#include <system_error>
#include <thread>

#include "app/ui/windows.hpp"
#include "core/settings/facts.hpp"
#include "core/log/log.hpp"
#include "core/platform/known_folders.hpp"
#include "core/platform/process.hpp"
#include "core/settings/service_addresses.hpp"
#include "core/base/text.hpp"

namespace tarnwick::ui::open {

namespace platform = strell_core::platform;
using windows::kWindowsTarget;

namespace {

std::mutex& show_items_mutex() {
    static std::mutex mu;
    return mu;
}

ShowItems& show_items_slot() {
    static ShowItems slot;
    return slot;
}

// Starts the opener with `arg` as its one argument, in a session of its own
// so that it outlives nothing of ours it shouldn't, and reaps it from a
// thread of its own; `on_exit` hears a non-zero end. The start's error, if
// the opener couldn't be started.
std::optional<std::error_code> start_opener(std::string arg, std::function<void(const platform::ExitStatus&)> on_exit) {
    platform::Command cmd(std::string(kOpener), {std::move(arg)});
    cmd.group = platform::ProcessGroup::Detached;
    auto child = platform::spawn(cmd);
    if (!child) return child.error();
    std::thread([c = std::move(*child), on_exit = std::move(on_exit)]() mutable {
        auto status = c.wait();
        if (status && !status->success() && on_exit) on_exit(*status);
    }).detach();
    return std::nullopt;
}

void open_folder_or_log(const std::filesystem::path& dir, std::string_view message, std::string_view field,
                        const std::filesystem::path& shown) {
    if (auto failed = start_opener(dir.string(), nullptr))
        LOG_WARN(kWindowsTarget, message, {field, platform::display_path(shown)}, {"error", failed->message()});
}

}  // namespace

bool is_web_url(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos || sep + 3 == url.size()) return false;
    const auto scheme = strell_core::text::lower_ascii(url.substr(0, sep));
    return scheme == "http" || scheme == "https";
}

void open_web_url(std::string_view url) {
    if (!is_web_url(url)) {
        LOG_WARN(kWindowsTarget, "refusing to open a non-web URL", {"url", url});
        return;
    }
    std::string address(url);
    auto failed = start_opener(address, [address](const platform::ExitStatus& status) {
        LOG_WARN(kWindowsTarget, "could not open the browser", {"url", address}, {"code", status.code_or_signal()});
    });
    if (failed) LOG_WARN(kWindowsTarget, "could not open the browser", {"url", url}, {"code", failed->value()});
}

void open_folder(const std::filesystem::path& dir) {
    // A folder that can't be made shows up as one that can't be opened.
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    open_folder_or_log(dir, "could not open the folder", "dir", dir);
}

void show_file_in_explorer(const std::filesystem::path& file) {
    ShowItems show;
    {
        std::lock_guard lock(show_items_mutex());
        show = show_items_slot();
    }
    // The bus call may wait on the file manager: never on the caller's thread.
    std::thread([file, show = std::move(show)] {
        if (show && show(file)) return;
        open_folder_or_log(file.parent_path(), "could not show the file", "file", file);
    }).detach();
}

void set_show_items(ShowItems show) {
    std::lock_guard lock(show_items_mutex());
    show_items_slot() = std::move(show);
}

std::string control_web_url() {
    return strell_core::facts::base_url_from_env(strell_core::kControlUrlSetting, strell_core::kDefaultControlUrl);
}

}  // namespace tarnwick::ui::open
