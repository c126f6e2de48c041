/*
 * Writes new content to a side file next to the target and renames it over the target once it is
 * complete and flushed. The public calls differ only in where the bytes and the last-write time
 * come from: each ends in replace_with, which takes a fill function for the content. Its steps run
 * in a fixed order (create, fill, mode, time, flush, close, rename), and the first error skips the
 * rest and removes the side file.
 */
#include "core/platform/replace_in_use.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>

#include "core/files/fsutil.hpp"
#include "core/platform/process.hpp"

namespace strell_core::platform {

namespace fs = std::filesystem;

namespace {

// Shared by the whole process and atomic, so two threads replacing the same target at once still
// get different side names.
std::atomic<std::uint32_t> g_replace_number{0};

std::error_code errno_code() { return {errno, std::system_category()}; }

// For `/opt/a/prog`, process 812 and n 3 this gives `/opt/a/prog.812-3.new`. Adding to the full
// path keeps the side file in the target's folder, as a rename can't cross file systems.
fs::path side_file(const fs::path& target, std::uint32_t n) {
    std::string name = target.native();
    name += '.' + std::to_string(::getpid()) + '-' + std::to_string(n) + ".new";
    return name;
}

// An existing program keeps its mode; anything else becomes a program.
mode_t mode_for(const fs::path& target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    return 0755;
}

std::error_code copy_contents(int from, int to) {
    // In the kernel where the file system allows it; byte by byte otherwise.
    for (;;) {
        // Null offsets make the call move both descriptors' own positions, so the read loop below
        // can carry on where this one stopped.
        const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
        if (n == 0) return {};
        if (n > 0) continue;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return errno_code();
        break;
    }
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n == 0) return {};
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_code();
        }
        if (auto ec = fsutil::write_all(to, std::string_view(buf, static_cast<std::size_t>(n)))) return ec;
    }
}

UniqueFd create_side_file(const fs::path& side) {
    // A leftover of an earlier process that had this id is not ours to keep.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UniqueFd fd(::open(side.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        // Only the first EEXIST leads to a removal and a second try; otherwise the caller gets the
        // descriptor, or an empty one with errno still telling why.
        if (fd || errno != EEXIST || attempt > 0) return fd;
        ::unlink(side.c_str());
    }
    return UniqueFd{};
}

std::error_code replace_with(const fs::path& target, const std::function<std::error_code(int)>& fill,
                             std::chrono::system_clock::time_point modified) {
    const fs::path side = side_file(target, g_replace_number.fetch_add(1));
    UniqueFd fd = create_side_file(side);
    if (!fd) return errno_code();

    std::error_code ec = fill(fd.get());
    // fchmod, not the open's mode: that one passes through the umask.
    if (!ec && ::fchmod(fd.get(), mode_for(target)) != 0) ec = errno_code();
    if (!ec) {
        const auto since = modified.time_since_epoch();
        // Rounds down rather than towards zero, so the nanoseconds stay within 0 to 999999999
        // before 1970 too: -0.25 s becomes -1 s and 750000000 ns.
        const auto secs = std::chrono::floor<std::chrono::seconds>(since);
        const timespec times[2] = {
            {0, UTIME_OMIT},
            {static_cast<time_t>(secs.count()),
             static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count())}};
        (void)::futimens(fd.get(), times);  // the content matters, its time is a courtesy
    }
    if (!ec && ::fsync(fd.get()) != 0) ec = errno_code();
    // Closed before the rename because Linux refuses to run a file that is open for writing;
    // release() keeps UniqueFd from closing it again.
    if (!ec && ::close(fd.release()) != 0) ec = errno_code();
    // The rename swaps the name only: a process running the old file keeps
    // it, and the path is never without a file.
    if (!ec && ::rename(side.c_str(), target.c_str()) != 0) ec = errno_code();
    if (ec) {
        ::unlink(side.c_str());
        return ec;
    }
    fsutil::sync_folder_of(target);
    return {};
}

}  // namespace

std::error_code replace_file_in_use(const fs::path& target, std::string_view bytes,
                                    std::chrono::system_clock::time_point modified) {
    return replace_with(target, [&](int fd) { return fsutil::write_all(fd, bytes); }, modified);
}

std::error_code replace_file_in_use_from(const fs::path& target, const fs::path& source,
                                         std::chrono::system_clock::time_point modified) {
    // Opened before any side file exists, so a missing source leaves the target's folder
    // untouched.
    UniqueFd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!from) return errno_code();
    return replace_with(target, [&](int fd) { return copy_contents(from.get(), fd); }, modified);
}

std::error_code copy_file_in_use(const fs::path& target, const fs::path& source) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return errno_code();
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return replace_file_in_use_from(target, source, modified);
}

// Only a peek: another thread may take this number first.
std::uint32_t next_replace_number() { return g_replace_number.load(std::memory_order_relaxed); }

}  // namespace strell_core::platform
