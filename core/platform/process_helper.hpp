#pragma once
// Running short-lived helper programs (probes, tool queries, scripts) so that
// a hanging or chatty helper can never stall its caller: output is collected
// while the helper runs, a time limit ends it together with every process it
// started, and every failure reduces to an empty result that the caller
// judges. Every operation here blocks the calling thread; run them on the
// blocking pool or a thread of their own, never on a runtime thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "core/platform/process.hpp"

namespace strell_core::platform {

// The largest output kept per stream; one byte more is read to tell that a
// stream was longer, which counts as a failure.
inline constexpr std::size_t kHelperOutputLimit = 8 * 1024 * 1024;
// How often a running helper is checked for its end.
inline constexpr std::chrono::milliseconds kHelperPollInterval{50};
// The least time a helper's streams get to deliver their rest after it ends.
inline constexpr std::chrono::milliseconds kHelperDrainGrace{100};
// How often wait_for_process_exit looks again.
inline constexpr std::chrono::milliseconds kProcessExitPollInterval{250};

struct HelperOutput {
    std::string stdout_text;  // decoded with utf8_lossy
    std::string stderr_text;
    // The exit code, or 128 plus the signal number for a helper a signal ended.
    std::uint32_t exit_code = 0;
    // The signal that ended it, else 0: what tells 128 plus a signal from
    // that exit code.
    int signal = 0;
};

// The calling thread's deadline for blocking work: a job that must be done by
// an instant sets it for its length, and helpers started on the thread give
// up at it. Unset by default.
using BlockingDeadline = std::optional<std::chrono::steady_clock::time_point>;
BlockingDeadline blocking_deadline();

// Sets this thread's deadline for its lifetime and puts back the earlier
// value afterwards.
class BlockingDeadlineScope {
public:
    explicit BlockingDeadlineScope(std::chrono::steady_clock::time_point deadline);
    ~BlockingDeadlineScope();
    BlockingDeadlineScope(const BlockingDeadlineScope&) = delete;
    BlockingDeadlineScope& operator=(const BlockingDeadlineScope&) = delete;

private:
    BlockingDeadline saved_;
};

// Runs the helper with its standard output and error captured (whatever the
// command set for them), ending it and everything it started when `limit`
// (or the thread's blocking deadline, when earlier) passes. Nothing when it
// can't be started, runs out of time, writes more than the limit on a
// stream, or leaves a stream open (a process it started holding it) past the
// later of the deadline and 100 ms after its exit. Standard input stays as
// the command set it. Logs nothing.
std::optional<HelperOutput> run_command_with_timeout(Command cmd, std::chrono::nanoseconds limit);

// Why a helper gave no output: it couldn't be started (with the system's
// error), it ran past its limit (ended with its group), or its output was
// lost (a stream over the limit, held open or unreadable).
struct HelperFailed {
    enum class Kind : std::uint8_t { not_started, timed_out, output_lost };
    Kind kind = Kind::output_lost;
    std::error_code start_error;
};

// run_command_with_timeout, telling why it gave nothing.
Expected<HelperOutput, HelperFailed> run_command_reporting(Command cmd, std::chrono::nanoseconds limit);

// The standard output of a helper that ended with code 0 within the limit.
std::optional<std::string> run_for_output(Command cmd, std::chrono::nanoseconds limit);

// Runs a command with all three streams on the null device, in a group of
// its own, and waits for it without a limit. True when it started and ended
// with code 0.
bool run_hidden_checked(Command cmd);

// Returns when the process has ended (or is only waiting to be collected by
// its parent) or the limit has passed, whichever comes first.
void wait_for_process_exit(std::uint32_t pid, std::chrono::nanoseconds limit);

}  // namespace strell_core::platform
