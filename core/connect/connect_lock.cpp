#include "core/connect/connect_lock.hpp"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/platform/process_helper.hpp"

namespace strell_core::connect {

namespace {

using Clock = std::chrono::steady_clock;

// The process's lock: who holds it, how many times, and the open lock file.
struct LockState {
    std::mutex mutex;
    std::condition_variable freed;
    std::optional<std::thread::id> owner;
    unsigned depth = 0;
    int fd = -1;
};

LockState& state() {
    static LockState s;
    return s;
}

CoreError time_limit() { return CoreError::other(std::string(kConnectLockTimeLimit)); }
CoreError last_error() { return CoreError::io({errno, std::system_category()}); }

// Opens and locks the file; the descriptor, or why not. Only the owning
// thread gets here, so at most one thread of the process waits on the file.
// The folder (the root's "state/connect") is made when missing, but never
// the data root: only the one helper that makes it private, with its marker,
// makes that. A root that isn't there holds no records to guard, and a
// command with nothing to undo makes nothing; the process's own hold is then
// the whole lock (-1).
Result<int> lock_file(const std::filesystem::path& dir, std::optional<Clock::time_point> deadline,
                      const ConnectLockSettings& settings) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir.parent_path().parent_path(), ec)) return -1;
    std::filesystem::create_directories(dir, ec);
    if (ec) return unexpected(CoreError::io(ec));
    const std::filesystem::path file = dir / kConnectLockFile;
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return unexpected(last_error());
    for (;;) {
        if (::flock(fd, deadline ? LOCK_EX | LOCK_NB : LOCK_EX) == 0) return fd;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK || !deadline) {
            auto e = last_error();
            ::close(fd);
            return unexpected(std::move(e));
        }
        const auto now = Clock::now();
        if (now >= *deadline) {
            ::close(fd);
            return unexpected(time_limit());
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(settings.retry_interval, *deadline - now));
    }
}

}  // namespace

Result<void> lock_connect_records(const std::filesystem::path& connect_dir, const ConnectLockSettings& settings) {
    const auto deadline = platform::blocking_deadline();
    const auto me = std::this_thread::get_id();
    LockState& s = state();
    {
        std::unique_lock lock(s.mutex);
        for (;;) {
            if (!s.owner) break;
            if (*s.owner == me) {
                ++s.depth;
                return {};
            }
            if (!deadline) {
                s.freed.wait(lock);
            } else {
                if (Clock::now() >= *deadline) return unexpected(time_limit());
                s.freed.wait_until(lock, *deadline);
            }
        }
        s.owner = me;
        s.depth = 1;
    }
    auto fd = lock_file(connect_dir, deadline, settings);
    std::lock_guard lock(s.mutex);
    if (!fd) {
        s.owner.reset();
        s.depth = 0;
        s.freed.notify_all();
        return unexpected(std::move(fd).error());
    }
    if (s.fd >= 0) ::close(s.fd);
    s.fd = *fd;
    return {};
}

void unlock_connect_records() {
    LockState& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.owner || *s.owner != std::this_thread::get_id()) return;
    if (--s.depth > 0) return;
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    s.owner.reset();
    s.freed.notify_all();
}

Result<ConnectRecordsLock> ConnectRecordsLock::take(const std::filesystem::path& connect_dir,
                                                    const ConnectLockSettings& settings) {
    if (auto r = lock_connect_records(connect_dir, settings); !r) return unexpected(std::move(r).error());
    return ConnectRecordsLock();
}

}  // namespace strell_core::connect
