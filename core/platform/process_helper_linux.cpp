/*
 * Runs helper programs and waits for processes, with a deadline on most of the waiting. In
 * run_command_reporting, which the output-returning functions build on, the calling thread watches
 * for the child's exit while two detached threads drain its output into a shared Streams object,
 * whose condition variable tells the caller when both are done. The exit is first only peeked at,
 * and the child is collected last, when its group no longer has to be signalled. A thread-local
 * deadline can shorten the limit a caller passes but not lengthen it.
 */
#include "core/platform/process_helper.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/platform/process_procfs_linux.hpp"
#include "core/platform/process_tree.hpp"

namespace strell_core::platform {

namespace {

using Clock = std::chrono::steady_clock;

thread_local BlockingDeadline t_blocking_deadline;

// What the two reader threads hand back; they may outlive the call (a
// process the helper started can keep a pipe open), so it is shared.
struct Streams {
    // Guards text and failed; done() must be called with it held.
    std::mutex mu;
    std::condition_variable cv;
    // Index 0 is standard output, 1 standard error. A finished reader sets either its text or its
    // failed flag, not both.
    std::optional<std::string> text[2];
    bool failed[2] = {false, false};
    bool done(int i) const { return text[i].has_value() || failed[i]; }
};

void read_stream(UniqueFd fd, std::shared_ptr<Streams> shared, int index) {
    std::string data;
    bool failed = false;
    char buf[65536];
    while (data.size() <= kHelperOutputLimit) {
        // Never asks for more than one byte past the limit: with 8388600 bytes held and a limit of
        // 8388608, it asks for at most 9.
        const std::size_t want = std::min(sizeof buf, kHelperOutputLimit + 1 - data.size());
        const ssize_t n = ::read(fd.get(), buf, want);
        if (n > 0) {
            data.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Zero is the normal end of the stream; only a negative result is a failure.
        failed = n < 0;
        break;
    }
    if (data.size() > kHelperOutputLimit) failed = true;
    // Closed before reporting, so a helper still writing past the limit gets a broken pipe instead
    // of blocking on a full one.
    fd.reset();
    std::lock_guard lock(shared->mu);
    if (failed) shared->failed[index] = true;
    else shared->text[index] = utf8_lossy(data);
    shared->cv.notify_all();
}

// A zero or negative duration gives t itself, and one too long for the clock gives its maximum, so
// a huge limit means no deadline instead of overflowing into the past.
Clock::time_point add_clamped(Clock::time_point t, std::chrono::nanoseconds d) {
    if (d <= std::chrono::nanoseconds::zero()) return t;
    if (Clock::time_point::max() - t < d) return Clock::time_point::max();
    return t + std::chrono::duration_cast<Clock::duration>(d);
}

// Whether the child has ended, looked at without collecting it: while it is
// not collected its id (and its group's id) stay reserved, so ending what is
// left of its group can't hit a newer process.
enum class Peek { Running, Ended, Failed };
Peek peek_exit(pid_t pid, ExitStatus& status) {
    for (;;) {
        // Zeroed because waitid also returns 0 when nothing has ended yet; si_pid still being 0 is
        // what tells that case apart.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            return Peek::Failed;
        }
        if (info.si_pid == 0) return Peek::Running;
        // si_status holds the exit code or the signal number, depending on si_code: exit 3 gives
        // {3, 0}, a SIGKILL gives {none, 9}.
        if (info.si_code == CLD_EXITED) status = ExitStatus{info.si_status, 0};
        else status = ExitStatus{std::nullopt, info.si_status};
        return Peek::Ended;
    }
}

// Sleeps until the child ends or `until`, at most one poll interval.
void nap(const Child& child, Clock::time_point until) {
    const auto now = Clock::now();
    if (now >= until) return;
    // The extra millisecond rounds up: with 0.4 ms left the cast gives 0, and the caller's loop
    // would spin until the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + std::chrono::milliseconds(1);
    const auto ms = static_cast<int>(std::min(left, std::chrono::milliseconds(kHelperPollInterval)).count());
    if (child.exit_fd() >= 0) {
        pollfd p{child.exit_fd(), POLLIN, 0};
        ::poll(&p, 1, ms);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

// Ends the helper and what it started, then collects it.
void end_and_collect(Child& child) {
    // Must precede the wait, since collecting the child frees the id being signalled here.
    end_process_tree(child.pid(), child.leads_group());
    child.take_stdin().reset();
    (void)child.wait();
}

}  // namespace

BlockingDeadline blocking_deadline() { return t_blocking_deadline; }

// Keeps the earlier value before replacing it. A nested scope takes over even when its deadline is
// later than the outer one.
BlockingDeadlineScope::BlockingDeadlineScope(Clock::time_point deadline) : saved_(t_blocking_deadline) {
    t_blocking_deadline = deadline;
}

BlockingDeadlineScope::~BlockingDeadlineScope() { t_blocking_deadline = saved_; }

Expected<HelperOutput, HelperFailed> run_command_reporting(Command cmd, std::chrono::nanoseconds limit) {
    using Kind = HelperFailed::Kind;
    const auto start = Clock::now();
    auto deadline = add_clamped(start, limit);
    if (t_blocking_deadline) {
        // A deadline that has already passed counts as a timeout without starting the helper.
        if (*t_blocking_deadline <= start) return unexpected(HelperFailed{Kind::timed_out, {}});
        deadline = std::min(deadline, *t_blocking_deadline);
    }

    cmd.stdout_stream = Stdio::pipe();
    cmd.stderr_stream = Stdio::pipe();
    auto spawned = spawn(cmd);
    if (!spawned) return unexpected(HelperFailed{Kind::not_started, spawned.error()});
    Child child = std::move(*spawned);

    auto shared = std::make_shared<Streams>();
    try {
        std::thread(read_stream, child.take_stdout(), shared, 0).detach();
        // If this thread can't be created, the first reader is already detached; it holds its own
        // reference to the shared state and finishes by itself.
        std::thread(read_stream, child.take_stderr(), shared, 1).detach();
    } catch (const std::system_error&) {
        end_and_collect(child);
        return unexpected(HelperFailed{Kind::output_lost, {}});
    }

    ExitStatus status;
    for (;;) {
        // The exit is looked at before the clock, so a helper that has ended by the deadline isn't
        // reported as timed out.
        const Peek p = peek_exit(static_cast<pid_t>(child.pid()), status);
        if (p == Peek::Ended) break;
        if (p == Peek::Failed || Clock::now() >= deadline) {
            end_and_collect(child);
            return unexpected(HelperFailed{p == Peek::Failed ? Kind::output_lost : Kind::timed_out, {}});
        }
        nap(child, deadline);
    }

    // A helper that ends just before its limit still gets a moment to hand
    // over the rest of its output.
    const auto drain_until = std::max(deadline, Clock::now() + kHelperDrainGrace);
    bool complete = false;
    {
        std::unique_lock lock(shared->mu);
        // With a deadline at 5 s, a helper ending at 1 s leaves its streams until 5 s, and one
        // ending at 4.98 s until 5.08 s.
        shared->cv.wait_until(lock, drain_until, [&] { return shared->done(0) && shared->done(1); });
        complete = shared->text[0] && shared->text[1];
    }
    if (!complete) {
        // Whatever still holds a stream open belongs to the helper's group.
        end_and_collect(child);
        return unexpected(HelperFailed{Kind::output_lost, {}});
    }
    (void)child.wait();
    std::lock_guard lock(shared->mu);
    return HelperOutput{std::move(*shared->text[0]), std::move(*shared->text[1]), status.code_or_signal(), status.signal};
}

std::optional<HelperOutput> run_command_with_timeout(Command cmd, std::chrono::nanoseconds limit) {
    auto run = run_command_reporting(std::move(cmd), limit);
    if (!run) return std::nullopt;
    return std::move(*run);
}

std::optional<std::string> run_for_output(Command cmd, std::chrono::nanoseconds limit) {
    auto out = run_command_with_timeout(std::move(cmd), limit);
    // A helper ended by a signal is refused here too, as its code is at least 129.
    if (!out || out->exit_code != 0) return std::nullopt;
    return std::move(out->stdout_text);
}

bool run_hidden_checked(Command cmd) {
    cmd.stdin_stream = Stdio::null();
    cmd.stdout_stream = Stdio::null();
    cmd.stderr_stream = Stdio::null();
    cmd.group = ProcessGroup::Own;
    auto child = spawn(cmd);
    if (!child) return false;
    auto status = child->wait();
    return status && status->success();
}

void wait_for_process_exit(std::uint32_t pid, std::chrono::nanoseconds limit) {
    const auto deadline = add_clamped(Clock::now(), limit);
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) return;
        const auto st = procfs::read_stat(static_cast<pid_t>(pid));
        // No entry means the process is gone; the process needn't be a child of this one.
        if (!st || st->ended()) return;
        // The last sleep is cut to the time left: a 600 ms limit looks at about 0, 250 and 500 ms,
        // then sleeps 100 ms.
        std::this_thread::sleep_for(std::min<Clock::duration>(kProcessExitPollInterval, deadline - now));
    }
}

}  // namespace strell_core::platform
