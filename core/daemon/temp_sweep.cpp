/*
 * Walks the tree once and unlinks regular files whose name yields a writer that
 * platform::writer_may_run rules out; an error in the walk ends it early, with the count so far.
 */
#include "core/daemon/temp_sweep.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "core/files/fsutil.hpp"
#include "core/platform/process_lookup.hpp"

namespace strell_core::daemon {

namespace fs = std::filesystem;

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
        // lstat looks at the entry itself, so a symbolic link with a matching name is left alone.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            platform::writer_may_run(*writer, st.st_mtim.tv_sec))
            continue;
        if (::unlink(path.c_str()) == 0) ++removed;
    }
    return removed;
}

}  // namespace strell_core::daemon
