#include "core/log/batch.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <thread>

namespace strell_core::log::detail {

namespace {

// A batch this large doesn't keep its room once written.
constexpr std::size_t kKeptRoom = 256 * 1024;
// How long a fatal signal's handler waits for a write or a lock held by
// another thread, in milliseconds, before it goes on without.
constexpr int kSignalWaitMs = 200;

// Every byte to `fd`, through short writes and interruptions; a failure has
// nowhere left to be told.
void write_batch_bytes(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void pause_a_millisecond() noexcept {
    timespec ts{0, 1'000'000};
    ::nanosleep(&ts, nullptr);
}

}  // namespace

// The process's one writer thread and the sinks it serves. Made once and
// never freed: lines may still be logged while the process exits.
class BatchWriter {
public:
    static BatchWriter& get() {
        static BatchWriter* writer = new BatchWriter;
        return *writer;
    }

    BatchSink& add(int fd) {
        auto* sink = new BatchSink(fd);
        std::lock_guard lock(mu_);
        const std::size_t n = count_.load(std::memory_order_relaxed);
        if (n == sinks_.size()) std::abort();  // a programming error: the console and agent.log are all there is
        sinks_[n] = sink;
        count_.store(n + 1, std::memory_order_release);
        if (!thread_started_) {
            thread_started_ = true;
            std::thread([this] { run(); }).detach();
        }
        return *sink;
    }

    void wake() {
        {
            std::lock_guard lock(mu_);
            if (due_) return;
            due_ = true;
        }
        wakeup_.notify_one();
    }

    void flush_all() {
        const std::size_t n = count_.load(std::memory_order_acquire);
        for (std::size_t i = 0; i < n; ++i) sinks_[i]->flush();
    }

    void flush_all_in_signal() noexcept {
        const std::size_t n = count_.load(std::memory_order_acquire);
        for (std::size_t i = 0; i < n; ++i) sinks_[i]->flush_in_signal();
    }

private:
    BatchWriter() = default;

    void run() {
        for (;;) {
            {
                std::unique_lock lock(mu_);
                wakeup_.wait(lock, [this] { return due_; });
                due_ = false;
            }
            // The lines of one window leave together.
            std::this_thread::sleep_for(kBatchWindow);
            flush_all();
        }
    }

    std::mutex mu_;
    std::condition_variable wakeup_;
    bool due_ = false;
    bool thread_started_ = false;
    // Fixed room, so that a signal handler can walk it while a sink is added.
    std::array<BatchSink*, 4> sinks_{};
    std::atomic<std::size_t> count_{0};
};

namespace {

constexpr std::array kFatalSignals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
struct sigaction g_previous[NSIG];

// The waiting lines out, then the signal takes its course with whatever
// handled it before (the default, or a sanitizer's report).
void on_fatal_signal(int sig, siginfo_t* info, void*) {
    const int saved_errno = errno;
    BatchWriter::get().flush_all_in_signal();
    ::sigaction(sig, &g_previous[sig], nullptr);
    // Sent by kill, raise or abort: sent again, to arrive once this handler
    // returns. A fault comes again by itself when the faulting instruction
    // runs again.
    if (info == nullptr || info->si_code <= 0) ::raise(sig);
    errno = saved_errno;
}

void flush_at_exit() { BatchWriter::get().flush_all(); }

void arrange_flushes() {
    std::atexit(flush_at_exit);
    for (const int sig : kFatalSignals) {
        struct sigaction action {};
        action.sa_sigaction = on_fatal_signal;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        ::sigaction(sig, &action, &g_previous[sig]);
    }
}

}  // namespace

BatchSink::BatchSink(int fd) : fd_(fd) {}

void BatchSink::append(std::string_view lines) {
    bool first = false;
    bool full = false;
    {
        std::lock_guard lock(waiting_mu_);
        first = waiting_.empty();
        waiting_.append(lines);
        full = waiting_.size() >= kBatchMax;
    }
    if (full)
        flush();
    else if (first)
        BatchWriter::get().wake();
}

void BatchSink::flush() {
    std::lock_guard write_lock(write_mu_);
    {
        std::lock_guard lock(waiting_mu_);
        // The written batch's room serves the next one. Marked under the
        // lock the text changes hands under, so that a fatal signal's
        // handler holding it knows whether lines were taken and not yet
        // written.
        writing_.swap(waiting_);
        in_write_.store(true, std::memory_order_release);
    }
    write_batch_bytes(fd_, writing_);
    writing_.clear();
    if (writing_.capacity() > kKeptRoom) std::string().swap(writing_);
    in_write_.store(false, std::memory_order_release);
}

void BatchSink::flush_in_signal() noexcept {
    // A batch being written goes first, and whole: the kernel may cut a
    // write short once the process is dying.
    // The lock is only ever held for a copy into the text; when it can't be
    // had, the thread holding it is the one that failed, mid-copy.
    bool locked = false;
    for (int i = 0; i < kSignalWaitMs && !(locked = waiting_mu_.try_lock()); ++i) pause_a_millisecond();
    if (!locked) return;
    for (int i = 0; i < kSignalWaitMs && in_write_.load(std::memory_order_acquire); ++i) pause_a_millisecond();
    write_batch_bytes(fd_, waiting_);
    waiting_.clear();
    waiting_mu_.unlock();
}

BatchSink& batch_sink(int fd) {
    static std::once_flag once;
    std::call_once(once, arrange_flushes);
    return BatchWriter::get().add(fd);
}

void flush_batches() { BatchWriter::get().flush_all(); }

}  // namespace strell_core::log::detail
