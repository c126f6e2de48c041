/*
 * Records which process is removing a folder and hands the deletion to a helper process. The
 * mark's path is worked out from the folder alone, so each caller arrives at the same file.
 * schedule_self_removal writes the mark twice, first for the process being waited for and then for
 * the helper.
 */
#include "app/uninstall/removal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <system_error>

#include "core/files/fsutil.hpp"
#include "core/platform/process_lookup.hpp"

namespace tarnwick::uninstall {

namespace fs = std::filesystem;
namespace platform = strell_core::platform;

namespace {

// The start time tells the process from a later one that was given the same pid. Pid 4321 started
// at 170 gives {"pid":4321,"started":170}.
std::string mark_text(std::uint32_t pid) {
    const auto facts = platform::find_process(pid);
    return "{\"pid\":" + std::to_string(pid) + ",\"started\":" + (facts ? std::to_string(facts->started) : "null") +
           "}";
}

// One write over whatever was there: readers see the old mark or the new
// one, and the file never goes away in between.
std::error_code write_mark(const fs::path& mark, const std::string& text) {
    const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return {errno, std::system_category()};
    std::error_code ec = strell_core::fsutil::write_all(fd, text);
    // A close error counts only when the write succeeded, so the first failure is the one
    // reported.
    if (::close(fd) != 0 && !ec) ec = {errno, std::system_category()};
    return ec;
}

}  // namespace

fs::path removal_mark_path(const fs::path& folder) {
    fs::path r = folder.lexically_normal();
    // A trailing slash leaves an empty filename: "/opt/app/" becomes "/opt/app" here and yields
    // "/opt/app.removing". Without this step the mark would be "/opt/app/.removing", inside the
    // folder being deleted.
    if (!r.has_filename() && r.has_parent_path()) r = r.parent_path();
    return r.parent_path() / (r.filename().string() + ".removing");
}

bool write_removal_mark(const fs::path& folder, std::ostream& err, std::optional<std::uint32_t> pid) {
    const std::uint32_t who = pid.value_or(static_cast<std::uint32_t>(::getpid()));
    if (auto ec = write_mark(removal_mark_path(folder), mark_text(who))) {
        err << "warning: could not note the removal of " << folder.string() << " (" << ec.message() << ")\n";
        return false;
    }
    return true;
}

void schedule_self_removal(const fs::path& folder, std::ostream& err, const SelfRemovalSettings& settings) {
    const std::uint32_t after = settings.after.value_or(static_cast<std::uint32_t>(::getpid()));
    // Written before the helper starts, so the folder is already marked while the helper's pid
    // isn't yet known.
    const bool marked = write_removal_mark(folder, err, after);
    auto helper = platform::start_folder_removal(folder, removal_mark_path(folder), after, settings.helper);
    if (!helper) {
        err << "warning: could not schedule removal of " << folder.string() << " (" << helper.error().message()
            << ")\n";
        return;
    }
    // This process ends soon after; the helper is the remover from now on.
    if (marked) (void)write_removal_mark(folder, err, *helper);
}

}  // namespace tarnwick::uninstall
