#pragma once
// `connect.lock`: one lock for every change to the connected apps' records,
// across the threads of this process and across processes (the desktop
// application, the headless agent, each command-line run). Within the
// process an owner record keeps threads apart; between processes an
// exclusive flock on the file `connect.lock` in the connect state folder.
//
// The lock is held per thread and is re-entrant for its holder (a take by
// the holding thread adds a level), though nothing under a hold takes it
// again: the hold is handed down instead (below). Work done under it stays
// on the thread that took it, so take it only in blocking work (the blocking
// pool), never on a runtime thread. There is one lock per process whatever
// folder a call names; the folder only says where the file is.
//
// The wait is bounded by the calling thread's blocking deadline
// (platform::blocking_deadline) when it has one; without one it waits as
// long as another holder keeps the lock.
//
// A function that needs the lock held says so by its first parameter, the
// hold itself (`const ConnectRecordsLock& held`), which only taking the lock
// makes. The lock is taken by the entry points alone: the app change runner
// (run_app_change) for every connect, disconnect and change of model a
// person starts; the agent's jobs (the untick and tick again of
// core/connect/untick.hpp, the serving sync a file at a time and the
// waiting walk a change at a time, so that the questions about open apps
// are asked without it, the age check of waiting changes, the session check
// and the recovery at start); the listings people read
// (list_settled_connect_records); the note of an app's first request
// (record_app_use); and the desktop's prompt and the command line's
// disconnect --all and reset, which act on records outside a run.

#include <chrono>
#include <filesystem>

#include "core/base/error.hpp"

namespace strell_core::connect {

inline constexpr std::string_view kConnectLockFile = "connect.lock";
inline constexpr std::string_view kConnectLockTimeLimit = "the connected apps' records stayed locked past the time limit";

struct ConnectLockSettings {
    // How often a bounded wait tries the file lock again while another
    // process holds it.
    std::chrono::milliseconds retry_interval{25};
};

// Takes the lock once more for the calling thread: on the first level it
// creates the folder when missing, opens (creating) `connect.lock` and locks
// it. A folder under a data root that isn't there is neither made nor
// locked: no records can be there to guard, and the root is made only by
// the helper that makes it private. Fails with the I/O error of the folder,
// the file or the lock, or, once the thread's deadline has passed while
// another holder keeps the lock, with kConnectLockTimeLimit (no category);
// the thread then holds nothing it didn't hold before. With a deadline the file lock is tried at least once,
// even when the deadline has already passed. Every success is matched by one
// unlock_connect_records on the same thread.
Result<void> lock_connect_records(const std::filesystem::path& connect_dir, const ConnectLockSettings& settings = {});

// Releases one level of the calling thread's hold; the last level closes the
// file, which releases the file lock, and lets a waiting thread in. A
// release by a thread that holds nothing does nothing.
void unlock_connect_records();

// A hold on the lock for a scope, and the proof that the thread holds it.
class ConnectRecordsLock {
public:
    static Result<ConnectRecordsLock> take(const std::filesystem::path& connect_dir,
                                           const ConnectLockSettings& settings = {});
    ConnectRecordsLock(ConnectRecordsLock&& o) noexcept : held_(o.held_) { o.held_ = false; }
    ConnectRecordsLock& operator=(ConnectRecordsLock&&) = delete;
    ConnectRecordsLock(const ConnectRecordsLock&) = delete;
    ~ConnectRecordsLock() {
        if (held_) unlock_connect_records();
    }

private:
    ConnectRecordsLock() = default;
    bool held_ = true;
};

}  // namespace strell_core::connect
