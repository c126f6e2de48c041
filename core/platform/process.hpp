#pragma once
// Starting other programs as child processes and holding on to them.
//
// A `Command` describes the program, its arguments, environment, working
// folder, standard streams and where the child sits among process groups;
// `spawn` starts it and hands back a `Child`, which owns the process until it
// has been waited for. The defaults suit a helper program: standard input
// from the null device, output and error shared with this process, and a
// process group of its own, so that a terminal's Ctrl+C doesn't reach it and
// its whole tree can be ended together.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/base/result.hpp"

namespace strell_core::platform {

// An owned file descriptor, closed when dropped.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

// Where one standard stream of a child goes.
struct Stdio {
    enum class Kind : std::uint8_t {
        Inherit,     // shares this process's stream
        Null,        // the null device
        Pipe,        // a new pipe; this process gets the other end from the Child
        File,        // `file`, opened by append_to
    };
    Kind kind = Kind::Inherit;
    // Shared, so that one open file can serve two streams and a command stays
    // copyable; closed here when the last command holding it goes.
    std::shared_ptr<const UniqueFd> file;

    static Stdio inherit() { return {Kind::Inherit, {}}; }
    static Stdio null() { return {Kind::Null, {}}; }
    static Stdio pipe() { return {Kind::Pipe, {}}; }
    // `path` opened now for appending (created 0600 when missing). When it
    // can't be opened the stream holds no file (has_file() is false) and a
    // spawn with it fails.
    static Stdio append_to(const std::filesystem::path& path);
    bool has_file() const { return file && *file; }
};

// Where the child sits among process groups and sessions.
enum class ProcessGroup : std::uint8_t {
    // A group of its own, led by the child: the terminal's interrupt doesn't
    // reach it, and the group can be signalled as a whole.
    Own,
    // Stays in this process's group: signals a terminal or session sends to
    // the group reach both.
    Inherit,
    // A new session (no controlling terminal): outlives this process's
    // terminal and group.
    Detached,
};

struct Command {
    // A path, or a bare name looked up in the child's PATH.
    std::filesystem::path program;
    std::vector<std::string> args;
    // Changes to the inherited environment: a value sets the variable,
    // nothing removes it. With `clear_env` the child gets only the set ones.
    std::map<std::string, std::optional<std::string>> env;
    bool clear_env = false;
    // Inherited when not set.
    std::optional<std::filesystem::path> cwd;
    Stdio stdin_stream = Stdio::null();
    Stdio stdout_stream = Stdio::inherit();
    Stdio stderr_stream = Stdio::inherit();
    ProcessGroup group = ProcessGroup::Own;

    explicit Command(std::filesystem::path prog, std::vector<std::string> arguments = {})
        : program(std::move(prog)), args(std::move(arguments)) {}
};

// How a child ended.
struct ExitStatus {
    // The exit code when it exited; nothing when a signal ended it.
    std::optional<int> code;
    // The signal that ended it, else 0.
    int signal = 0;

    bool success() const { return code == 0; }
    // The exit code, or 128 plus the signal number as shells report it.
    std::uint32_t code_or_signal() const { return code ? static_cast<std::uint32_t>(*code) : 128u + signal; }
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// A started child process. Dropping it closes this process's ends of the
// child's pipes but neither ends nor waits for the child; whoever holds a
// Child is expected to wait for it (or end it through kill_process_tree).
// Not safe to use from two threads at once.
class Child {
public:
    Child(Child&& o) noexcept;
    Child& operator=(Child&& o) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    std::uint32_t pid() const noexcept { return static_cast<std::uint32_t>(pid_); }
    // True when the child leads its own process group (Own or Detached).
    bool leads_group() const noexcept { return leads_group_; }

    // The exit status once the child has ended and been waited for; nothing
    // while it runs. Never blocks. An error when the child can't be queried.
    Expected<std::optional<ExitStatus>, std::error_code> try_wait();
    // Blocks until the child ends.
    Expected<ExitStatus, std::error_code> wait();
    // The status a wait has already collected, if any.
    const std::optional<ExitStatus>& status() const noexcept { return status_; }

    // This process's ends of the pipes asked for (empty for other kinds).
    UniqueFd take_stdin() { return std::move(stdin_); }
    UniqueFd take_stdout() { return std::move(stdout_); }
    UniqueFd take_stderr() { return std::move(stderr_); }

    // A descriptor that becomes readable when the child ends (-1 when the
    // kernel doesn't offer one). Owned by the Child.
    int exit_fd() const noexcept { return pidfd_.get(); }

private:
    friend Expected<Child, std::error_code> spawn(const Command& cmd);
    Child() = default;

    pid_t pid_ = -1;
    bool leads_group_ = false;
    std::optional<ExitStatus> status_;
    UniqueFd pidfd_;
    UniqueFd stdin_, stdout_, stderr_;
};

// What a child slot holds: a child the agent started, or nothing.
using ChildSlot = std::optional<Child>;

// Starts the command. The child starts with every signal at its default
// action and none blocked, whatever this process ignores or blocks, and with
// no descriptors of this process but its three standard streams. An error
// when the program can't be found or started, or a stream can't be set up.
Expected<Child, std::error_code> spawn(const Command& cmd);

// Text from bytes another program produced: UTF-8, with each invalid
// sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace strell_core::platform
