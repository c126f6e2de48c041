#include "core/engines/llm/orphans.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "core/log/log.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/executable.hpp"
#include "core/platform/process_procfs_linux.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace strell_core::engines::llm {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOrphansTarget = "strell_core::engines::llm";
// What the kernel adds to a process's program path once the file was
// replaced or removed while it runs.
constexpr std::string_view kDeletedSuffix = " (deleted)";

// The program as given and, when its folder resolves, with the folder resolved.
std::vector<fs::path> program_forms(const fs::path& program) {
    std::vector<fs::path> forms{program};
    std::error_code ec;
    const fs::path folder = fs::canonical(program.parent_path(), ec);
    if (!ec) {
        fs::path resolved = folder / program.filename();
        if (resolved != program) forms.push_back(std::move(resolved));
    }
    return forms;
}

std::vector<pid_t> matching_pids(const fs::path& program) {
    const std::vector<fs::path> forms = program_forms(program);
    // What this agent runs from the build folder, its GPU listing at a start
    // among them, and what those run beneath them (a sanitized build's leak
    // check runs a copy of the program its parent waits for) are none that an
    // earlier run left: those hang from the system's first process or the
    // supervisor. Read once a process matches.
    std::optional<std::vector<pid_t>> own;
    const auto started_here = [&own](pid_t pid) {
        if (!own) own = platform::procfs::descendants(platform::procfs::read_links(), ::getpid());
        return std::find(own->begin(), own->end(), pid) != own->end();
    };
    std::vector<pid_t> out;
    for (pid_t pid : platform::procfs::list_pids()) {
        auto exe = platform::procfs::read_exe(pid);
        if (!exe) continue;
        std::string_view path(*exe);
        if (path.size() > kDeletedSuffix.size() && path.substr(path.size() - kDeletedSuffix.size()) == kDeletedSuffix)
            path.remove_suffix(kDeletedSuffix.size());
        const fs::path running(path);
        for (const auto& form : forms)
            if (running == form) {
                if (!started_here(pid)) out.push_back(pid);
                break;
            }
    }
    return out;
}

}  // namespace

std::vector<fs::path> engine_program_files(const fs::path& data_root) {
    const fs::path engine = paths::engines_dir(data_root, "llm");
    return {engine / ("llama-swap" + std::string(platform::kExeSuffix)),
            engine / "llama" / ("llama-server" + std::string(platform::kExeSuffix))};
}

std::size_t count_matching_processes(const fs::path& program) { return matching_pids(program).size(); }

// The processes asked to end.
std::vector<pid_t> kill_matching(const fs::path& program) {
    std::vector<pid_t> ended;
    for (pid_t pid : matching_pids(program))
        if (::kill(pid, SIGKILL) == 0) ended.push_back(pid);
    return ended;
}

std::size_t kill_matching_processes(const fs::path& program) { return kill_matching(program).size(); }

std::size_t wait_matching_gone(const fs::path& program, std::chrono::milliseconds wait,
                               std::chrono::milliseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const std::size_t n = count_matching_processes(program);
        if (n == 0 || std::chrono::steady_clock::now() >= deadline) return n;
        std::this_thread::sleep_for(poll);
    }
}

// Waits until each process has ended, or the time is up; returns how many
// have not. A process's program path goes early in its exit, before its
// sockets close, so the process table's own mark is what is waited for: an
// ended process holds no port any more.
std::size_t wait_ended(const std::vector<pid_t>& pids, std::chrono::milliseconds wait, std::chrono::milliseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        std::size_t running = 0;
        for (pid_t pid : pids) {
            const auto stat = platform::procfs::read_stat(pid);
            running += stat && !stat->ended();
        }
        if (running == 0 || std::chrono::steady_clock::now() >= deadline) return running;
        std::this_thread::sleep_for(poll);
    }
}

OrphanCount end_processes_of(const fs::path& program, const OrphanSettings& settings) {
    const std::vector<pid_t> ended = kill_matching(program);
    return OrphanCount{ended.size(), ended.empty() ? 0 : wait_ended(ended, settings.wait, settings.poll)};
}

OrphanCount search_orphaned_engines(const fs::path& data_root, bool wait_first, const OrphanSettings& settings) {
    OrphanCount count;
    for (const fs::path& program : engine_program_files(data_root)) {
        if (wait_first) (void)wait_matching_gone(program, settings.wait, settings.poll);
        const OrphanCount here = end_processes_of(program, settings);
        count.ended += here.ended;
        count.left += here.left;
    }
    return count;
}

boost::asio::awaitable<void> end_orphaned_engines(fs::path data_root, bool wait_first, runtime::BlockingPool& pool,
                                                  OrphanSettings settings) {
    OrphanCount count;
    auto job = [data_root, wait_first, settings] { return search_orphaned_engines(data_root, wait_first, settings); };
    try {
        count = co_await pool.run(std::move(job));
    } catch (...) {
        co_return;
    }
    if (count.ended > 0)
        LOG_WARN(kOrphansTarget, "ended engine processes an earlier llama-swap or Strell left running",
                 {"ended", count.ended});
    if (count.left > 0)
        LOG_WARN(kOrphansTarget,
                 "engine processes still running after being ended; the engine may find their port or memory taken",
                 {"left", count.left});
}

}  // namespace strell_core::engines::llm
