#include "core/daemon/temp_sweep.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "core/files/fsutil.hpp"
#include "core/platform/process_lookup.hpp"

namespace strell_core::daemon {

namespace fs = std::filesystem;

namespace {

// The writer still runs: a process of that id that started no later than the
// file was last written (a later one only reuses the id).
bool writer_runs(std::uint32_t pid, const struct stat& file) {
    if (pid == static_cast<std::uint32_t>(::getpid())) return true;
    const auto running = platform::find_process(pid);
    if (!running) return false;
    return running->started <= static_cast<std::uint64_t>(file.st_mtim.tv_sec) + 1;
}

}  // namespace

std::size_t remove_stale_temp_files(const fs::path& root) {
    std::size_t removed = 0;
    std::error_code ec;
    // Folder links are not followed: what they lead to is not ours.
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        const auto writer = fsutil::temp_file_writer(path.filename().native());
        if (!writer) continue;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || writer_runs(*writer, st)) continue;
        if (::unlink(path.c_str()) == 0) ++removed;
    }
    return removed;
}

}  // namespace strell_core::daemon
