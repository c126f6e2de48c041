#pragma once
// The local stream socket through which the program's own processes (the
// command line, a second start, the desktop side) reach the running agent.
//
// Here it is a Unix stream socket `<name>.sock` in the user's runtime folder
// ($XDG_RUNTIME_DIR, else a folder `/tmp/<name>-<uid>` of the user's own,
// mode 0700), itself mode 0600. Beside it `<name>.lock` carries an exclusive
// flock held by the one process that owns the name for as long as it runs;
// holding it is what makes a process the agent, and what lets it replace a
// socket file left behind by a crashed one. Clients of another user are
// refused when they connect.
//
// Every descriptor here is close-on-exec, so the engines and helpers the agent
// starts never keep the lock or the socket alive after the agent is gone.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "core/base/error.hpp"

namespace strell_core::platform {

struct LocalSocketPath {
    std::filesystem::path dir;     // the folder that holds both files
    std::filesystem::path socket;  // <dir>/<name>.sock
    std::filesystem::path lock;    // <dir>/<name>.lock
    // True for the fallback folder under /tmp, which the server creates 0700
    // and both sides check is the user's own before they trust it.
    bool own_dir = false;
};

// The code of the server's refusal of a fallback folder that isn't a folder
// of this user's alone (another user's, or one others can write into): its
// text names the folder and what to do about it.
inline constexpr std::string_view kPipeFolderRefused = "pipe_folder_refused";

// Where the socket called `name` lives: $XDG_RUNTIME_DIR when it is set to an
// absolute path, else /tmp/<name>-<uid>. Looks at nothing but the environment.
LocalSocketPath local_socket_path(std::string_view name);

// The exclusive claim on a socket name (flock on its lock file); released
// when the value is destroyed or the process ends.
class InstanceLock {
public:
    // Creates the folder when it is the fallback one (refused with
    // kPipeFolderRefused when it can't be trusted), then tries the lock once
    // without waiting. None when another process holds it.
    static Result<std::optional<InstanceLock>> try_acquire(const LocalSocketPath& path);

    InstanceLock(InstanceLock&& o) noexcept;
    InstanceLock& operator=(InstanceLock&& o) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The files of a socket name nobody holds any more (its lock file, a socket
// left by a process that ended), and the fallback folder when that leaves it
// empty: what an uninstall takes away. A name some process holds is left.
void remove_local_socket_files(const LocalSocketPath& path);

// The process that holds the claim on the socket name (the running agent,
// answering or not), as the system's lock table shows it without taking
// the lock; none when nobody holds it. Blocking (reads /proc/locks).
std::optional<std::uint32_t> instance_holder(const LocalSocketPath& path);

// One connected stream, either end. Reads and writes are cancellable and
// report errors as values; a write to a peer that has gone reports
// broken_pipe instead of raising a signal.
class LocalStream {
public:
    struct ReadResult {
        std::error_code error;
        std::size_t bytes = 0;
        bool end = false;  // the peer closed its side: no more bytes will come
    };

    LocalStream(LocalStream&&) noexcept;
    LocalStream& operator=(LocalStream&&) noexcept;
    LocalStream(const LocalStream&) = delete;
    LocalStream& operator=(const LocalStream&) = delete;
    ~LocalStream();

    boost::asio::awaitable<ReadResult> read_some(std::span<char> into);
    // Writes every byte, or stops at the first error.
    boost::asio::awaitable<std::error_code> write_all(std::string_view bytes);
    void close();

    struct Impl;

private:
    friend class LocalListener;
    friend boost::asio::awaitable<Result<LocalStream>> connect_local_socket(LocalSocketPath,
                                                                            std::chrono::milliseconds);
    explicit LocalStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The listening socket. Binding needs the instance lock held by the caller:
// with it, whatever socket file stands at the path is a dead process's and is
// replaced. The file is removed again when the listener is destroyed, if it is
// still the one this listener made.
class LocalListener {
public:
    static Result<LocalListener> bind(const boost::asio::any_io_executor& executor, const LocalSocketPath& path,
                                      const InstanceLock& held);

    LocalListener(LocalListener&&) noexcept;
    LocalListener& operator=(LocalListener&&) noexcept;
    LocalListener(const LocalListener&) = delete;
    LocalListener& operator=(const LocalListener&) = delete;
    ~LocalListener();

    // The next client of this user. Clients of another user are closed at
    // once (logged) and waiting goes on; a client that went away before it was
    // taken is skipped. An error is the listener's own failure.
    boost::asio::awaitable<Result<LocalStream>> accept();

    const LocalSocketPath& path() const;

    struct Impl;

private:
    explicit LocalListener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Connects to the socket of `path`. No socket file gives
// no_such_file_or_directory, a socket nobody listens on connection_refused.
// While the listener's queue is full it tries again every `busy_retry`, with
// no limit of its own: the caller's time limit ends the attempt.
boost::asio::awaitable<Result<LocalStream>> connect_local_socket(
    LocalSocketPath path, std::chrono::milliseconds busy_retry = std::chrono::milliseconds(50));

// One request line and the first line that answers it, blocking the calling
// thread for at most `limit` in all (for a caller without a runtime, such as
// the supervisor): the line without its line feed, or timed_out when nothing
// whole came in time, or the connection's error.
Expected<std::string, std::error_code> exchange_line_blocking(const LocalSocketPath& path, std::string_view line,
                                                              std::chrono::milliseconds limit);

}  // namespace strell_core::platform
