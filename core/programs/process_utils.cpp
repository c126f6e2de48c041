/*
 * Looks programs up, starts the agent's program in the background and measures free disk space,
 * with failures handed back as values. A detached start resolves its program first and spawns
 * nothing if that fails. Free space is asked for through one process-wide cache, which calls the
 * blocking measure at most once an interval.
 */
#include "core/programs/process_utils.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <thread>

#include "core/settings/paths.hpp"
#include "core/platform/app_identity.hpp"
#include "core/platform/env.hpp"
#include "core/platform/executable.hpp"
#include "core/platform/process.hpp"

namespace strell_core::process_utils {

namespace fs = std::filesystem;

bool find_on_path(std::string_view name) {
    const auto path = platform::env_var("PATH");
    if (!path) return false;
    const std::string file = std::string(name) + std::string(platform::kExeSuffix);
    std::string_view rest = *path;
    while (true) {
        // Without a colon left, find gives npos and substr takes the whole rest. "/usr/bin::/bin"
        // yields "/usr/bin", the current folder, then "/bin"; a trailing colon yields one last
        // empty entry.
        const std::size_t colon = rest.find(':');
        std::string_view folder = rest.substr(0, colon);
        // An empty entry is the current folder, as the shell reads it.
        const fs::path candidate = (folder.empty() ? fs::path(".") : fs::path(folder)) / file;
        // With an error code, a missing or unreadable folder counts as no match instead of
        // throwing, and the search goes on.
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return true;
        if (colon == std::string_view::npos) return false;
        rest = rest.substr(colon + 1);
    }
}

Expected<fs::path, std::error_code> program_exe_path(const fs::path& root) {
    const std::string name = std::string(platform::kCommandName) + std::string(platform::kExeSuffix);
    const fs::path installed = root / name;
    std::error_code ec;
    if (fs::is_regular_file(installed, ec)) return installed;
    // Only the program itself knows its commands: another one that runs the
    // agent (a test program) would take them for its own arguments.
    if (auto own = platform::current_exe_path(); own && own->filename() == name) return *own;
    return unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

std::error_code start_detached(const fs::path& root, std::vector<std::string> args) {
    auto program = program_exe_path(root);
    if (!program) return program.error();
    platform::Command cmd(*program, std::move(args));
    cmd.env["TARNWICK_ROOT"] = root.string();
    cmd.stdin_stream = platform::Stdio::null();
    cmd.stdout_stream = platform::Stdio::null();
    cmd.stderr_stream = platform::Stdio::null();
    cmd.group = platform::ProcessGroup::Detached;
    auto child = platform::spawn(cmd);
    if (!child) return child.error();
    // Nobody waits for it; a thread of its own collects it when it ends.
    std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
    return {};
}

std::optional<std::uint64_t> disk_free_bytes(const fs::path& root) {
    std::error_code ec;
    fs::path at = fs::absolute(root, ec);
    if (ec) at = root;
    // Climbs until a folder can be measured: for a missing /data/a/b it tries /data/a, then /data,
    // then /. The root has no relative part, which ends the loop.
    while (true) {
        struct statvfs st {};
        if (::statvfs(at.c_str(), &st) == 0)
            return static_cast<std::uint64_t>(st.f_bfree) * static_cast<std::uint64_t>(st.f_frsize);
        if (!at.has_relative_path()) break;
        at = at.parent_path();
    }
    struct statvfs st {};
    if (::statvfs(".", &st) == 0) return static_cast<std::uint64_t>(st.f_bfree) * static_cast<std::uint64_t>(st.f_frsize);
    return std::nullopt;
}

// The root isn't part of what is kept: a call with another root within the interval gets the first
// one's figure, so use one cache per root.
std::optional<std::uint64_t> FreeSpaceCache::get(const fs::path& root, const runtime::Clock& clock) {
    std::lock_guard lock(mu_);
    const auto now = clock.now();
    // Tests the time, not the value, so a failed measure is kept too. Measured at 100 s, a call at
    // 159 s gets the kept figure and one at 160 s measures again.
    if (measured_at_ && (now < *measured_at_ || now - *measured_at_ < kInterval)) return value_;
    value_ = disk_free_bytes(root);
    measured_at_ = now;
    return value_;
}

std::optional<std::uint64_t> data_disk_free_bytes() {
    static FreeSpaceCache cache;
    return cache.get(paths::data_root(), runtime::real_clock());
}

}  // namespace strell_core::process_utils
