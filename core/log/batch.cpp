#include "core/log/batch.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <span>
#include <thread>

#include "core/log/file_lock.hpp"
#include "core/log/format.hpp"

namespace strell_core::log::detail {

namespace {

// A batch this large doesn't keep its room once written.
constexpr std::size_t kKeptRoom = 256 * 1024;
// How long a fatal signal's handler waits for a write or a lock held by
// another thread, in milliseconds, before it goes on without.
constexpr int kSignalWaitMs = 200;

// Every byte it can of `text` to `fd`, through short writes and
// interruptions; how many went out (a failure has nowhere left to be told).
std::size_t write_batch_bytes(int fd, std::string_view text) noexcept {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    return written;
}

// A regular file may be cut by the log trim while it is appended to; a pipe
// or a terminal can't.
bool may_be_cut(int fd) noexcept {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// The append hold on a sink's file for one batch, when the file needs one.
class AppendHold {
public:
    AppendHold(int fd, bool wanted) noexcept
        : fd_(fd), held_(wanted && hold_file(fd, FileHold::Append)) {}
    ~AppendHold() {
        if (held_) release_file(fd_);
    }
    AppendHold(const AppendHold&) = delete;
    AppendHold& operator=(const AppendHold&) = delete;

private:
    int fd_;
    bool held_;
};

// The lane of the calling thread: threads take the lanes in turn as they
// first log, so the few busy ones (the gateway's loops) have one each.
std::size_t my_lane() noexcept {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t lane = next.fetch_add(1, std::memory_order_relaxed) % BatchSink::kLanes;
    return lane;
}

using LaneTexts = std::array<std::string_view, BatchSink::kLanes>;

// Gives `out` each line of the lanes' texts, with its time, the earliest
// time first (a line's first kTimeWidth bytes; the lanes' order breaks
// ties); once one lane alone is left, the rest of its lines in one piece
// when `lone_lane_whole`. Allocates nothing.
template <class Out>
void merge_lines(LaneTexts rest, bool lone_lane_whole, Out&& out) noexcept {
    auto time_of = [](std::string_view line) { return line.substr(0, kTimeWidth); };
    for (;;) {
        std::size_t pick = BatchSink::kLanes;
        std::size_t filled = 0;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (rest[i].empty()) continue;
            ++filled;
            if (pick == BatchSink::kLanes || time_of(rest[i]) < time_of(rest[pick])) pick = i;
        }
        if (filled == 0) return;
        std::string_view& r = rest[pick];
        if (filled == 1 && lone_lane_whole) {
            out(r);
            r = {};
            continue;
        }
        const std::size_t end = r.find('\n');
        const std::string_view line = r.substr(0, end == std::string_view::npos ? r.size() : end + 1);
        r.remove_prefix(line.size());
        out(line);
    }
}

std::string_view without_time(std::string_view line) noexcept { return line.substr(std::min(kTimeWidth, line.size())); }

}  // namespace

// The process's one writer thread and the sink it serves. Made once and
// never freed: lines may still be logged while the process exits.
class BatchWriter {
public:
    static BatchWriter& get() {
        static BatchWriter* writer = new BatchWriter;
        return *writer;
    }

    BatchSink& add(int fd, bool keep_time, bool& made) {
        std::lock_guard lock(mu_);
        made = sink_.load(std::memory_order_relaxed) == nullptr;
        if (!made) {
            BatchSink* sink = sink_.load(std::memory_order_relaxed);
            sink->also_to(fd, keep_time);
            return *sink;
        }
        auto* sink = new BatchSink(fd, keep_time);
        sink_.store(sink, std::memory_order_release);
        std::thread([this] { run(); }).detach();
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
        if (BatchSink* sink = sink_.load(std::memory_order_acquire)) sink->flush();
    }

    void flush_all_in_signal() noexcept {
        if (BatchSink* sink = sink_.load(std::memory_order_acquire)) sink->flush_in_signal();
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
    std::atomic<BatchSink*> sink_{nullptr};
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

BatchSink::BatchSink(int fd, bool keep_time) { also_to(fd, keep_time); }

void BatchSink::also_to(int fd, bool keep_time) {
    const std::size_t n = file_count_.load(std::memory_order_relaxed);
    if (n == files_.size()) std::abort();  // a programming error: the console and agent.log are all there is
    files_[n].fd = fd;
    files_[n].keep_time = keep_time;
    files_[n].may_be_cut = may_be_cut(fd);
    file_count_.store(n + 1, std::memory_order_release);
}

void BatchSink::File::put(std::string_view text) noexcept {
    if (text.empty()) return;
    // A full disk cuts a write short, inside a line: that line is ended
    // before anything else goes out, so that the next one starts its own.
    if (cut.load(std::memory_order_relaxed)) {
        if (write_batch_bytes(fd, "\n") != 1) return;
        cut.store(false, std::memory_order_relaxed);
    }
    const std::size_t written = write_batch_bytes(fd, text);
    if (written > 0 && written < text.size() && text[written - 1] != '\n') cut.store(true, std::memory_order_relaxed);
}

void BatchSink::append(std::string_view lines) {
    Lane& lane = lanes_[my_lane()];
    bool first = false;
    bool full = false;
    {
        std::lock_guard lock(lane.mu);
        first = lane.waiting.empty();
        lane.waiting.append(lines);
        full = lane.waiting.size() >= kBatchMax;
    }
    if (full)
        flush();
    else if (first)
        BatchWriter::get().wake();
}

void BatchSink::flush() {
    std::lock_guard write_lock(write_mu_);
    // Every lane's text is taken at once, so that no line taken later is
    // written before an earlier one of another lane. Marked under the locks
    // the text changes hands under, so that a fatal signal's handler holding
    // them knows whether lines were taken and not yet written.
    for (Lane& lane : lanes_) lane.mu.lock();
    for (std::size_t i = 0; i < kLanes; ++i) taken_[i].swap(lanes_[i].waiting);
    in_write_.store(true, std::memory_order_release);
    for (Lane& lane : lanes_) lane.mu.unlock();

    LaneTexts texts;
    std::size_t filled = 0;
    for (std::size_t i = 0; i < kLanes; ++i) {
        texts[i] = taken_[i];
        filled += texts[i].empty() ? 0 : 1;
    }
    const std::span<File> files(files_.data(), file_count_.load(std::memory_order_acquire));
    if (filled > 0) {
        // The lines are merged once, into the forms the files want. One
        // lane's lines, written with their times, go out as they were taken.
        bool want_timed = false;
        bool want_bare = false;
        for (const File& f : files) (f.keep_time ? want_timed : want_bare) = true;
        const bool merge_timed = want_timed && filled > 1;
        if (merge_timed || want_bare)
            merge_lines(texts, !want_bare, [&](std::string_view line) {
                if (merge_timed) timed_.append(line);
                if (want_bare) bare_.append(without_time(line));
            });
        for (File& f : files) {
            const AppendHold hold(f.fd, f.may_be_cut);
            if (!f.keep_time)
                f.put(bare_);
            else if (merge_timed)
                f.put(timed_);
            else
                for (std::string_view text : texts) f.put(text);
        }
    }
    // The written batch's room serves the next one.
    for (std::string* text : {&timed_, &bare_}) {
        text->clear();
        if (text->capacity() > kKeptRoom) std::string().swap(*text);
    }
    for (std::string& text : taken_) {
        text.clear();
        if (text.capacity() > kKeptRoom) std::string().swap(text);
    }
    in_write_.store(false, std::memory_order_release);
}

void BatchSink::flush_in_signal() noexcept {
    // A batch being written goes first, and whole: the kernel may cut a
    // write short once the process is dying.
    // A lane's lock is only ever held for a copy into its text or while the
    // lanes change hands; when one can't be had, the thread holding it is
    // the one that failed.
    std::size_t locked = 0;
    for (; locked < kLanes; ++locked) {
        bool got = false;
        for (int i = 0; i < kSignalWaitMs && !(got = lanes_[locked].mu.try_lock()); ++i) pause_a_millisecond();
        if (!got) break;
    }
    if (locked == kLanes) {
        for (int i = 0; i < kSignalWaitMs && in_write_.load(std::memory_order_acquire); ++i) pause_a_millisecond();
        LaneTexts texts;
        for (std::size_t i = 0; i < kLanes; ++i) texts[i] = lanes_[i].waiting;
        const std::size_t count = file_count_.load(std::memory_order_acquire);
        for (std::size_t n = 0; n < count; ++n) {
            File& f = files_[n];
            // A cut under way ends within moments; one that doesn't (the
            // thread that failed was cutting) is not waited for.
            const bool held = f.may_be_cut && hold_file_within(f.fd, FileHold::Append, kSignalWaitMs);
            // Lines that lie side by side in a lane go out in one write.
            std::string_view run;
            merge_lines(texts, f.keep_time, [&](std::string_view piece) {
                if (!f.keep_time) piece = without_time(piece);
                if (!run.empty() && run.data() + run.size() == piece.data()) {
                    run = std::string_view(run.data(), run.size() + piece.size());
                    return;
                }
                f.put(run);
                run = piece;
            });
            f.put(run);
            if (held) release_file(f.fd);
        }
        for (Lane& lane : lanes_) lane.waiting.clear();
    }
    while (locked > 0) lanes_[--locked].mu.unlock();
}

BatchSink& batch_sink(int fd, bool keep_time, bool& made) {
    static std::once_flag once;
    std::call_once(once, arrange_flushes);
    return BatchWriter::get().add(fd, keep_time, made);
}

void flush_batches() { BatchWriter::get().flush_all(); }

}  // namespace strell_core::log::detail
