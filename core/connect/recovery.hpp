#pragma once
// Recovery of changes cut short: a crash, a forced end or the machine going
// down in the middle of an edit leaves traces in the connect state folder
// (the whole-file writer's temporary files, the change file of a change
// across several files, the prepared file of a record being written). The
// recovery clears them so that every configuration file and its journal
// record agree again.
//
// It runs once at the agent's start-up, on the blocking pool, and at the
// start of every connect and disconnect, under connect.lock, before the
// tool's own change.

#include <chrono>
#include <filesystem>

namespace strell_core::connect {

// A temporary file at least this old belongs to no write in progress.
inline constexpr std::chrono::seconds kStaleTempFileAge{60};

// Under connect.lock (waiting for it as long as another holder keeps it,
// unless the thread has a deadline; a lock that can't be taken ends the run
// with nothing done): deletes stale "*.tmp" files, undoes every change
// across several files that was cut short, then finishes or undoes every
// single journalled write that was cut short, by bringing the record to what
// the file holds (the configuration files are written only by the undo of a
// change across several files). Never fails: what can't be done is logged
// (target strell_core::connect) and left for the next run. `now` is the
// file-system clock's present, which tests fix.
void recover_cut_short_changes(const std::filesystem::path& connect_dir,
                               std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

}  // namespace strell_core::connect
