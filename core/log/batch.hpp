#pragma once
// Log lines bound for files or pipes, written in batches. A line is appended
// once, to the waiting text of its thread's lane, under a short lock that
// other threads rarely want, in memory that stays with that thread; one
// writer thread of the process wakes when the sink has something, lets the
// lines of one batch window gather, merges the lanes' lines in the order of
// their times and writes them to each of the sink's files in one write():
// agent.log with their times, the console without. So the threads that log
// never wait on the disk or on each other, and a busy gateway makes a few
// hundred writes a second instead of two per line. Not for use outside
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

    // Writes the same lines to `fd` as well, with their times or without;
    // for the set-up, before lines are appended.
    void also_to(int fd, bool keep_time);

    // Takes the line (or several, each ending in '\n') for the next batch.
    void append(std::string_view lines);
    // Writes everything appended so far, after what the writer has in hand.
    void flush();
    // The same from a signal handler: takes no lock it might never get,
    // allocates nothing, and gives up on a batch it can't have in time.
    void flush_in_signal() noexcept;

    static constexpr std::size_t kLanes = 8;
    // The console and agent.log.
    static constexpr std::size_t kMaxFiles = 2;

private:
    // A thread's lane, on cache lines of its own.
    struct alignas(64) Lane {
        std::mutex mu;
        std::string waiting;
    };

    // One file the lines go to.
    struct File {
        int fd = -1;
        bool keep_time = true;
        // A file the log trim may cut: each batch is written under a hold on it.
        bool may_be_cut = false;
        // The last write stopped inside a line.
        std::atomic<bool> cut{false};

        // Writes `text`, ending first a line an earlier write left cut short.
        void put(std::string_view text) noexcept;
    };

    // Fixed room, so that a signal handler can walk it while a file is added.
    std::array<File, kMaxFiles> files_;
    std::atomic<std::size_t> file_count_{0};
    std::array<Lane, kLanes> lanes_;
    // Batches leave in the order they were taken: whoever writes holds this
    // from taking the waiting text until it is written.
    std::mutex write_mu_;
    std::array<std::string, kLanes> taken_;
    // A batch of several lanes, merged: with the times and without.
    std::string timed_;
    std::string bare_;
    std::atomic<bool> in_write_{false};
};

// The process's sink, writing to `fd` as well for the rest of the process,
// served by the process's writer thread. The first call makes the sink,
// starts the thread and arranges the flush at exit and on fatal signals;
// `made` says whether this call made it.
BatchSink& batch_sink(int fd, bool keep_time, bool& made);

// Writes the sink's waiting text; for a program about to end without exit().
void flush_batches();

}  // namespace strell_core::log::detail
