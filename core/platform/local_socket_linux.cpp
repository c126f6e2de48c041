/*
 * Lets processes of one user talk over a Unix domain socket, with a lock file that admits one
 * server per name. local_socket_path() works out the folder, socket and lock paths that the rest
 * take. A server acquires the InstanceLock, passes it to LocalListener::bind() and awaits
 * accept(), which yields a LocalStream for a client of the same user. Clients use the coroutine
 * connect_local_socket(), or exchange_line_blocking() where there is no executor. Both sides check
 * the fallback folder before relying on it.
 */
#include "core/platform/local_socket.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/log/log.hpp"
#include "core/platform/env.hpp"

namespace strell_core::platform {

namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;

namespace {

constexpr std::string_view kTarget = "strell_core::platform::local_socket";

// Reads errno at the moment of the call, so it has to run before another system call, even a
// close(), can overwrite it.
std::error_code last_error() { return {errno, std::system_category()}; }
std::error_code errc(std::errc e) { return std::make_error_code(e); }

// The fallback folder must be a real folder of this user that nobody else can
// write into; otherwise someone could put a socket of theirs where clients look.
std::error_code check_own_dir(const std::filesystem::path& dir) {
    struct stat st{};
    // lstat() doesn't follow links, so a symlink at the path fails S_ISDIR below. Mode 0755
    // passes, as 0755 & 022 is 0; 0775 leaves 020 and is refused.
    if (::lstat(dir.c_str(), &st) != 0) return last_error();
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
        return errc(std::errc::permission_denied);
    return {};
}

// The server's refusal of a fallback folder it can't trust, in words that say
// what to do: only the person can, so the start isn't worth repeating.
CoreError untrusted_dir_error(const std::filesystem::path& dir) {
    struct stat st{};
    const bool folder = ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return CoreError::coded(std::string(kPipeFolderRefused),
                            dir.string() + (folder ? " belongs to another user or can be written by others"
                                                   : " isn't a folder") +
                                "; remove it or set XDG_RUNTIME_DIR");
}

// Server side: the runtime folder is the system's; the fallback one is made
// here, private to the user.
Result<void> prepare_dir(const LocalSocketPath& path) {
    if (!path.own_dir) return {};
    // A folder that already exists is no failure here: check_own_dir() decides next whether it can
    // be used.
    if (::mkdir(path.dir.c_str(), 0700) != 0 && errno != EEXIST) return unexpected(CoreError::io(last_error()));
    if (auto ec = check_own_dir(path.dir)) {
        // Compared with std::errc, a code matches by meaning, so an EACCES from lstat() lands here
        // along with the refusal check_own_dir() makes itself.
        if (ec == std::errc::permission_denied) return unexpected(untrusted_dir_error(path.dir));
        return unexpected(CoreError::io(ec));
    }
    struct stat st{};
    if (::lstat(path.dir.c_str(), &st) != 0) return unexpected(CoreError::io(last_error()));
    // check_own_dir() lets the read and search bits of others through; this takes them away, so a
    // 0755 folder (0755 & 077 is 055) ends as 0700.
    if ((st.st_mode & 077) != 0 && ::chmod(path.dir.c_str(), 0700) != 0) return unexpected(CoreError::io(last_error()));
    return {};
}

// Fills `addr` and `len` for bind() or connect(). The length covers the family, the path and its
// closing zero: a 21-byte path gives 2 + 21 + 1 = 24. `len` is left alone on failure.
std::error_code fill_address(const std::filesystem::path& p, sockaddr_un& addr, socklen_t& len) {
    const std::string& s = p.native();
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // `>=` keeps one byte for the closing zero, which the memset() above has already put there; a
    // longer path is refused, not cut.
    if (s.size() >= sizeof addr.sun_path) return errc(std::errc::filename_too_long);
    std::memcpy(addr.sun_path, s.data(), s.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + s.size() + 1);
    return {};
}

// A negative number stands for "no descriptor", which is what a moved-from InstanceLock holds.
void close_fd(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace

// Only computes paths and touches no file. For the name "agent" and user 1000 without a usable
// XDG_RUNTIME_DIR it gives /tmp/agent-1000 with agent.sock and agent.lock inside; the user id
// keeps users apart in the shared /tmp. Server and client must see the same environment to arrive
// at the same socket.
LocalSocketPath local_socket_path(std::string_view name) {
    LocalSocketPath out;
    auto runtime = env_var("XDG_RUNTIME_DIR");
    // An empty or relative value counts as unset: a relative one would name a different folder in
    // each working directory.
    if (runtime && !runtime->empty() && std::filesystem::path(*runtime).is_absolute()) {
        out.dir = *runtime;
    } else {
        out.dir = std::filesystem::path("/tmp") / (std::string(name) + "-" + std::to_string(::geteuid()));
        out.own_dir = true;
    }
    out.socket = out.dir / (std::string(name) + ".sock");
    out.lock = out.dir / (std::string(name) + ".lock");
    return out;
}

// ---- InstanceLock ----

Result<std::optional<InstanceLock>> InstanceLock::try_acquire(const LocalSocketPath& path) {
    if (auto prepared = prepare_dir(path); !prepared) return unexpected(std::move(prepared.error()));
    // O_NOFOLLOW fails on a symlink in place of the lock file. O_CLOEXEC matters for the lock
    // itself: a program started by this process would otherwise inherit the open file and keep the
    // flock after the server is gone.
    int fd = ::open(path.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return unexpected(CoreError::io(last_error()));
    for (;;) {
        // Three outcomes: a held lock, an empty optional when someone else holds it, and an error
        // for the rest. LOCK_NB makes the second return at once.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<InstanceLock>(InstanceLock(fd));
        if (errno == EINTR) continue;
        auto ec = last_error();
        close_fd(fd);
        if (ec.value() == EWOULDBLOCK) return std::optional<InstanceLock>();
        return unexpected(CoreError::io(ec));
    }
}

// The source gives up its descriptor; if both kept it, the first destructor would release the lock
// under the other.
InstanceLock::InstanceLock(InstanceLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
    if (this != &o) {
        // A lock already held here is released before the new one is taken over.
        close_fd(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

// Closing the only descriptor of the open file releases the flock.
InstanceLock::~InstanceLock() { close_fd(fd_); }

// ---- LocalStream ----

struct LocalStream::Impl {
    explicit Impl(Protocol::socket s) : socket(std::move(s)) {}
    Protocol::socket socket;
};

LocalStream::LocalStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// These delete or move the Impl, so they must be defined where it is complete. A moved-from stream
// has a null impl_ and may only be assigned to or destroyed.
LocalStream::LocalStream(LocalStream&&) noexcept = default;
LocalStream& LocalStream::operator=(LocalStream&&) noexcept = default;
LocalStream::~LocalStream() = default;

// Waits for at least one byte and may return fewer than `into` holds. The span's memory must stay
// valid until the await finishes.
asio::awaitable<LocalStream::ReadResult> LocalStream::read_some(std::span<char> into) {
    ReadResult r;
    boost::system::error_code ec;
    r.bytes = co_await impl_->socket.async_read_some(asio::buffer(into.data(), into.size()),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    // redirect_error puts failures into `ec` instead of throwing. The peer's orderly end is
    // reported as `end` with no error, so callers can tell it from a broken connection.
    if (ec == asio::error::eof) r.end = true;
    else r.error = ec;
    co_return r;
}

// async_write repeats partial writes until all bytes are out or one fails; after an error, part of
// them may have been sent. `bytes` must outlive the await, and a second write must wait for it, or
// the two could interleave.
asio::awaitable<std::error_code> LocalStream::write_all(std::string_view bytes) {
    boost::system::error_code ec;
    co_await asio::async_write(impl_->socket, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return std::error_code(ec);
}

// Reads and writes still pending on the socket finish with operation_aborted.
void LocalStream::close() {
    boost::system::error_code ignored;
    impl_->socket.close(ignored);
}

// ---- LocalListener ----

struct LocalListener::Impl {
    Impl(Protocol::acceptor a, LocalSocketPath p) : acceptor(std::move(a)), path(std::move(p)) {}
    ~Impl() {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        // Only the file this listener made goes: a later agent may already
        // have put its own at the path.
        struct stat st{};
        if (::lstat(path.socket.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino)
            ::unlink(path.socket.c_str());
    }
    Protocol::acceptor acceptor;
    LocalSocketPath path;
    // Identity of the socket file as bind() found it after the rename. Both are compared, since an
    // inode number is unique only within its device.
    dev_t dev = 0;
    ino_t ino = 0;
};

LocalListener::LocalListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalListener::LocalListener(LocalListener&&) noexcept = default;
LocalListener& LocalListener::operator=(LocalListener&&) noexcept = default;
LocalListener::~LocalListener() = default;

const LocalSocketPath& LocalListener::path() const { return impl_->path; }

// The lock isn't read here, but rename() below replaces whatever is at the path, so calling this
// without holding it could push aside a running server's socket. The listener doesn't keep the
// lock either: the caller must hold it for as long as it serves.
Result<LocalListener> LocalListener::bind(const asio::any_io_executor& executor, const LocalSocketPath& path,
                                          const InstanceLock& /*held*/) {
    if (auto prepared = prepare_dir(path); !prepared) return unexpected(std::move(prepared.error()));
    // Bound under a temporary name, made private, then moved into place: the
    // socket never shows at its path with looser permissions, and a stale
    // file there is replaced in one step.
    const std::filesystem::path temp = path.dir / ("." + std::to_string(::getpid()) + ".sock.tmp");
    sockaddr_un final_addr{}, temp_addr{};
    socklen_t final_len = 0, temp_len = 0;
    // Both names are checked before anything is created. The temporary one can be the longer: for
    // pid 4242 it is ".4242.sock.tmp", 14 characters against 10 for "agent.sock".
    if (auto ec = fill_address(path.socket, final_addr, final_len)) return unexpected(CoreError::io(ec));
    if (auto ec = fill_address(temp, temp_addr, temp_len)) return unexpected(CoreError::io(ec));

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return unexpected(CoreError::io(last_error()));
    // Callers pass last_error() as the argument, so errno is read before the close and unlink here
    // can change it.
    auto fail = [&](std::error_code ec) {
        close_fd(fd);
        ::unlink(temp.c_str());
        return unexpected(CoreError::io(ec));
    };
    ::unlink(temp.c_str());
    // bind() creates the file and fails with EADDRINUSE if the name exists, hence the unlink
    // before it of a leftover from an earlier process with the same pid.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&temp_addr), temp_len) != 0) return fail(last_error());
    if (::chmod(temp.c_str(), 0600) != 0) return fail(last_error());
    // Listening starts before the rename, so a client that finds the new socket at its path isn't
    // refused for coming too early.
    if (::listen(fd, SOMAXCONN) != 0) return fail(last_error());
    // The socket belongs to the inode and not to the name, so clients reach it under the new one.
    if (::rename(temp.c_str(), path.socket.c_str()) != 0) return fail(last_error());
    struct stat st{};
    if (::lstat(path.socket.c_str(), &st) != 0) return fail(last_error());

    Protocol::acceptor acceptor(executor);
    boost::system::error_code ec;
    // The acceptor owns the descriptor only once assign() succeeds; on failure it is still ours to
    // close. The file has already left its temporary name by then, so fail() would unlink the
    // wrong one.
    acceptor.assign(Protocol(), fd, ec);
    if (ec) {
        close_fd(fd);
        ::unlink(path.socket.c_str());
        return unexpected(CoreError::io(ec));
    }
    auto impl = std::make_unique<Impl>(std::move(acceptor), path);
    impl->dev = st.st_dev;
    impl->ino = st.st_ino;
    return LocalListener(std::move(impl));
}

// Tries accept4() first and suspends only when the queue is empty. Clients that are refused or
// gone are dropped inside the loop, so the caller sees a usable stream or an error of the
// listener. The listener must not be moved or destroyed while this is suspended, as impl_ is used
// again after the wait.
asio::awaitable<Result<LocalStream>> LocalListener::accept() {
    const int fd = impl_->acceptor.native_handle();
    for (;;) {
        int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            const int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK) {
                boost::system::error_code ec;
                // Readiness is only a hint, as the client may be gone again by the time this
                // resumes; accept4() is asked anew.
                co_await impl_->acceptor.async_wait(Protocol::acceptor::wait_read,
                                                    asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return unexpected(CoreError::io(ec));
                continue;
            }
            // The client gave up before it was taken: not the listener's fault.
            if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
            // Errors such as EMFILE, when descriptors run out, go to the caller; the acceptor
            // stays open, so accept() can be called again.
            co_return unexpected(CoreError::io(std::error_code(e, std::system_category())));
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        // The kernel recorded these credentials when the client connected; the client doesn't send
        // them itself.
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            close_fd(client);
            continue;
        }
        // The match is exact: a server of user 1000 turns away user 1001 and root alike.
        if (cred.uid != ::geteuid()) {
            close_fd(client);
            LOG_INFO(kTarget, "local client of another user refused", {"uid", static_cast<unsigned long>(cred.uid)},
                     {"pid", static_cast<long>(cred.pid)});
            continue;
        }
        Protocol::socket s(impl_->acceptor.get_executor());
        boost::system::error_code ec;
        s.assign(Protocol(), client, ec);
        if (ec) {
            close_fd(client);
            co_return unexpected(CoreError::io(ec));
        }
        co_return LocalStream(std::make_unique<LocalStream::Impl>(std::move(s)));
    }
}

// ---- client ----

asio::awaitable<Result<LocalStream>> connect_local_socket(LocalSocketPath path,
                                                          std::chrono::milliseconds busy_retry) {
    // A client only checks the folder and doesn't create it, so without a server's folder this
    // ends in an error.
    if (path.own_dir) {
        if (auto ec = check_own_dir(path.dir)) co_return unexpected(CoreError::io(ec));
    }
    sockaddr_un addr{};
    socklen_t len = 0;
    if (auto ec = fill_address(path.socket, addr, len)) co_return unexpected(CoreError::io(ec));
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // Each attempt gets a fresh socket, since the failed one is closed below.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) co_return unexpected(CoreError::io(last_error()));
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
            Protocol::socket s(executor);
            boost::system::error_code ec;
            s.assign(Protocol(), fd, ec);
            if (ec) {
                close_fd(fd);
                co_return unexpected(CoreError::io(ec));
            }
            co_return LocalStream(std::make_unique<LocalStream::Impl>(std::move(s)));
        }
        const int e = errno;
        close_fd(fd);
        if (e == EINTR) continue;
        // Other errors, such as ENOENT or ECONNREFUSED when no server listens, are returned
        // without a retry. `busy_retry` is the pause between attempts and not a limit on them: a
        // full queue is retried until it has room or the wait is cancelled.
        if (e != EAGAIN) co_return unexpected(CoreError::io(std::error_code(e, std::system_category())));
        // Every queued connection slot is taken: the server is busy, try again.
        asio::steady_timer pause(executor, busy_retry);
        boost::system::error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return unexpected(CoreError::io(ec));
    }
}

// Takes the same flock a server holds, so the files of a running one stay. If the lock file can't
// be opened, nothing is removed.
void remove_local_socket_files(const LocalSocketPath& path) {
    struct stat st {};
    if (::lstat(path.lock.c_str(), &st) == 0) {
        const int fd = ::open(path.lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return;
        // Held while the files go, so that no agent claims the name meanwhile.
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (free) {
            ::unlink(path.socket.c_str());
            ::unlink(path.lock.c_str());
        }
        close_fd(fd);
        if (!free) return;
    }
    // rmdir() removes only an empty folder, so one with other files in it stays. The system's
    // runtime folder is left alone.
    if (path.own_dir && check_own_dir(path.dir) == std::error_code()) ::rmdir(path.dir.c_str());
}

// Finds the pid of the process holding the lock by looking up the lock file's device and inode in
// /proc/locks. None when there is no lock file, the table can't be read or nobody holds it. The
// answer is a snapshot: the holder may exit right after.
std::optional<std::uint32_t> instance_holder(const LocalSocketPath& path) {
    struct stat st {};
    if (::stat(path.lock.c_str(), &st) != 0) return std::nullopt;
    // Lines like "1: FLOCK  ADVISORY  WRITE 4242 00:1a:123456 0 EOF".
    std::FILE* locks = std::fopen("/proc/locks", "re");
    if (!locks) return std::nullopt;
    std::optional<std::uint32_t> holder;
    char line[512];
    while (!holder && std::fgets(line, sizeof line, locks)) {
        char kind[16] = {}, mode[16] = {};
        unsigned long pid = 0, inode = 0;
        unsigned dev_major = 0, dev_minor = 0;
        // A lock others wait for is marked "->" after its id; such lines are skipped.
        if (std::sscanf(line, "%*d: %15s %*s %15s %lu %x:%x:%lu", kind, mode, &pid, &dev_major, &dev_minor, &inode) != 6)
            continue;
        // The sample line gives FLOCK, WRITE, pid 4242, device 0:26 (1a is hexadecimal) and inode
        // 123456 (decimal). WRITE is how an exclusive flock is listed. On a "->" line the fields
        // shift by one, the pid conversion meets a word and sscanf() stops at 2 instead of 6.
        if (std::string_view(kind) == "FLOCK" && std::string_view(mode) == "WRITE" && inode == st.st_ino &&
            dev_major == major(st.st_dev) && dev_minor == minor(st.st_dev) && pid != 0)
            holder = static_cast<std::uint32_t>(pid);
    }
    std::fclose(locks);
    return holder;
}

// Sends `line` with a newline added and returns the reply up to its first newline, without it;
// whatever follows is dropped. `limit` covers the whole exchange, so a peer that answers in small
// bits can't stretch it. A newline inside `line` would reach the server as two lines.
Expected<std::string, std::error_code> exchange_line_blocking(const LocalSocketPath& path, std::string_view line,
                                                              std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    if (path.own_dir) {
        if (auto ec = check_own_dir(path.dir)) return unexpected(ec);
    }
    sockaddr_un addr{};
    socklen_t len = 0;
    if (auto ec = fill_address(path.socket, addr, len)) return unexpected(ec);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return unexpected(last_error());
    struct Closer {
        int fd;
        ~Closer() { close_fd(fd); }
    } closer{fd};
    // Every wait below is bounded by what is left of the limit.
    auto left_ms = [&] {
        // Rounded up, so that 0.4 ms left polls for 1 ms and isn't taken for a timeout. The cap
        // keeps the value within an int; a longer limit is waited out in several polls.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return left > 0 ? static_cast<int>(std::min<long long>(left, 1'000'000)) : 0;
    };
    auto wait_for = [&](short events) -> std::error_code {
        for (;;) {
            // Worked out anew each round, so an interrupted poll doesn't start the full wait
            // again.
            const int ms = left_ms();
            if (ms == 0) return errc(std::errc::timed_out);
            pollfd p{fd, events, 0};
            const int n = ::poll(&p, 1, ms);
            // Errors and hang-ups also count as ready; the call that follows reports them.
            if (n > 0) return {};
            if (n < 0 && errno != EINTR) return last_error();
        }
    };
    // Without this a call could block past the deadline; now it returns EAGAIN and the waiting is
    // done in wait_for().
    if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) return unexpected(last_error());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) return unexpected(last_error());
        if (auto ec = wait_for(POLLOUT)) return unexpected(ec);
        int err = 0;
        socklen_t err_len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return unexpected(last_error());
        if (err != 0) return unexpected(std::error_code(err, std::system_category()));
    }
    std::string out(line);
    out += '\n';
    std::string_view rest = out;
    while (!rest.empty()) {
        // MSG_NOSIGNAL turns a vanished peer into EPIPE; a SIGPIPE would by default end the
        // process.
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n > 0) {
            rest.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (auto ec = wait_for(POLLOUT)) return unexpected(ec);
        } else {
            return unexpected(last_error());
        }
    }
    std::string reply;
    char buf[4096];
    for (;;) {
        // Looked for before each wait, so a complete reply returns even if the server keeps the
        // connection open.
        if (const auto end = reply.find('\n'); end != std::string::npos) return reply.substr(0, end);
        if (auto ec = wait_for(POLLIN)) return unexpected(ec);
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // End of stream before a newline is an error, and the partial reply is discarded.
        if (n > 0) reply.append(buf, static_cast<std::size_t>(n));
        else if (n == 0) return unexpected(errc(std::errc::connection_reset));
        else if (errno != EAGAIN && errno != EINTR) return unexpected(last_error());
    }
}

}  // namespace strell_core::platform
