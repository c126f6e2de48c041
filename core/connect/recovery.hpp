#pragma once
// Recovery of changes cut short: a crash, a forced end or the machine going
// down in the middle of an edit leaves traces in the connect state folder
// (the whole-file writer's temporary files, the change file of a change
// across several files, the prepared file of a record being written) and
// our temporary files beside the files the journal edits. The recovery
// clears them so that every configuration file and its journal record agree
// again.
//
// It runs under connect.lock: once at the agent's start-up, on the blocking
// pool, and before anything lists, undoes or removes connections: at the
// start of every connect and disconnect, and in the listings of the command
// line and the desktop.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/connect/connect_lock.hpp"

namespace strell_core::connect {

// A temporary file at least this old belongs to no write in progress.
inline constexpr std::chrono::seconds kStaleTempFileAge{60};

// A change cut short that a run couldn't settle: the change file or prepared
// file it keeps for the next run, and why, in words for the user.
struct UnsettledChange {
    std::filesystem::path kept;
    std::string why;
    friend bool operator==(const UnsettledChange&, const UnsettledChange&) = default;
};

struct RecoveryReport {
    // Files of the user's that a change across several files had left half
    // done, put back as they were before it (not those it made, which go).
    std::vector<std::filesystem::path> put_back;
    std::vector<UnsettledChange> unsettled;
};

// Deletes stale "*.tmp" files of the folder and our stale
// temporary files beside the files the journal edits (by their names only:
// "{name}.{pid}.{n}.tmp" and ".{name}.{pid}-{n}.new", stale once their
// process has gone or they are a minute old), undoes every change across
// several files that was cut short, then finishes or undoes every single
// journalled write that was cut short, by bringing the record to what the
// file holds (the configuration files are written only by the undo of a
// change across several files), and last removes a Codex catalogue a
// disconnect stopped short of removing (its note left, no Codex record). Never fails: what can't be done is logged
// (target strell_core::connect), left for the next run and reported. `now` is
// the file-system clock's present, which tests fix.
RecoveryReport recover_cut_short_changes(
    const ConnectRecordsLock& held, const std::filesystem::path& connect_dir,
    std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

}  // namespace strell_core::connect
