#pragma once
// Log lines bound for a file or a pipe, written in batches. A line is
// appended to the waiting text of its thread's lane under a short lock that
// other threads rarely want, in memory that stays with that thread; one
// writer thread of the process wakes when a sink has something, lets the
// lines of one batch window gather, merges the lanes' lines in the order of
// their times and writes each sink's text in one write(). So the threads
// that log never wait on the disk or on each other, and a busy gateway makes
// a few hundred writes a second instead of two per line. Not for use outside
// core/log.
//
// Nothing logged is lost when the process ends: the waiting text is written
// at exit, by flush_batches() for a program that ends itself with _exit(),
// and from the handler of a fatal signal (a crash, an abort) before the
// signal takes its course. Only a kill that can't be caught loses what the
// last window gathered.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace strell_core::log::detail {

// How long the writer lets lines gather once a sink has one.
inline constexpr std::chrono::milliseconds kBatchWindow{2};
// Waiting text beyond which the thread that logs writes it itself, so that a
// reader that stopped reading holds the program back as a plain write would
// rather than fill its memory.
inline constexpr std::size_t kBatchMax = 4 * 1024 * 1024;

class BatchSink {
public:
    // `fd` stays open for the life of the process. Lines come with their
    // time first (kTimeWidth wide), which orders them; `keep_time` says
    // whether it is written too.
    BatchSink(int fd, bool keep_time);
    BatchSink(const BatchSink&) = delete;
    BatchSink& operator=(const BatchSink&) = delete;

    // Takes the line (or several, each ending in '\n') for the next batch.
    void append(std::string_view lines);
    // Writes everything appended so far, after what the writer has in hand.
    void flush();
    // The same from a signal handler: takes no lock it might never get,
    // allocates nothing, and gives up on a batch it can't have in time.
    void flush_in_signal() noexcept;

    static constexpr std::size_t kLanes = 8;

private:
    friend class BatchWriter;

    // A thread's lane, on cache lines of its own.
    struct alignas(64) Lane {
        std::mutex mu;
        std::string waiting;
    };

    // Writes `text`, ending first a line an earlier write left cut short.
    void put(std::string_view text) noexcept;

    const int fd_;
    const bool keep_time_;
    // A file the log trim may cut: each batch is written under a hold on it.
    const bool may_be_cut_;
    std::array<Lane, kLanes> lanes_;
    // Batches leave in the order they were taken: whoever writes holds this
    // from taking the waiting text until it is written.
    std::mutex write_mu_;
    std::array<std::string, kLanes> taken_;
    std::string writing_;
    std::atomic<bool> in_write_{false};
    // The last write stopped inside a line.
    std::atomic<bool> cut_{false};
};

// A new sink, writing to `fd` for the rest of the process, served by the
// process's writer thread (started with the first sink). The first call also
// arranges the flush at exit and on fatal signals.
BatchSink& batch_sink(int fd, bool keep_time);

// Writes every sink's waiting text; for a program about to end without exit().
void flush_batches();

}  // namespace strell_core::log::detail
