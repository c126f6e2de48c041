#pragma once
// Changes across several files: a coding tool connected by editing more than
// one file (Codex's config.toml and its model catalogue, the Claude apps'
// settings) is changed as a whole or not at all.
//
// Before the first file is touched, the change file "{name}.change" in the
// connect state folder holds a snapshot of every file and journal record the
// change may touch. The journalled writes in between keep each record's
// prepared file (core/connect/prepared.hpp) for as long as the change holds
// the record, with the earliest `before` and the latest `after`. Committing
// removes the prepared files and then the change file; undoing puts back
// each file the change wrote, from its prepared file; a process stopped in
// between leaves both kinds of file for recovery (core/connect/recovery.hpp).
//
// Calling order, all on one thread and under connect.lock, whose hold the
// change starts from:
//
//   auto change = prepare_several_files(held, dir, "codex", "codex", {toml, catalogue});
//   ... write_config_journalled(held, ...) for each file ...
//   on success: drop_prepared_change(std::move(*change));
//   on failure: auto left = undo_several_files(std::move(*change));  // add `left` to the error
//
// The thread's registry of held records (register_change_record) is what
// ties the journalled writes to the change: a write on another thread would
// not see its record held and would remove the prepared file at once.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/connect/connect_lock.hpp"
#include "core/json/error.hpp"

namespace strell_core::connect {

// One file of a change's snapshot, as it was when the change began.
struct Before {
    std::string file;                        // the configuration file
    std::optional<std::string> text;         // its text; none: it didn't exist
    std::string record;                      // its journal record's path
    std::optional<std::string> record_text;  // the record's text; none: there was none

    friend bool operator==(const Before&, const Before&) = default;
};

// A change file's content: the files in the order the change touches them.
struct Snapshot {
    std::vector<Before> before;

    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Strict readers ("struct Before", "struct Snapshot" in type errors; the
// array form of the members is read too) and pretty writers (every member,
// no final line feed; a path that isn't UTF-8 is a JSON error).
Expected<Before, json::ReadError> read_before(std::string_view bytes);
Expected<Snapshot, json::ReadError> read_snapshot(std::string_view bytes);
Result<std::string> write_snapshot(const Snapshot& snapshot);

// The handle of a change across several files. Dropping one that was neither
// committed nor undone releases its records and leaves its change file and
// prepared files for recovery.
class PreparedChange {
public:
    // A change read back from its change file (recovery): its records are
    // not raised in this thread's registry.
    PreparedChange(std::filesystem::path change_file, std::vector<Before> snapshot)
        : change_file_(std::move(change_file)), snapshot_(std::move(snapshot)) {}
    PreparedChange(PreparedChange&& o) noexcept
        : change_file_(std::move(o.change_file_)), snapshot_(std::move(o.snapshot_)), finished_(o.finished_) {
        o.finished_ = true;
    }
    PreparedChange& operator=(PreparedChange&&) = delete;
    PreparedChange(const PreparedChange&) = delete;
    ~PreparedChange();

    const std::filesystem::path& change_file() const { return change_file_; }
    const std::vector<Before>& snapshot() const { return snapshot_; }

private:
    std::filesystem::path change_file_;
    std::vector<Before> snapshot_;
    bool finished_ = false;

    friend void drop_prepared_change(PreparedChange change);
    friend std::vector<std::string> undo_several_files(PreparedChange change);
};

// Snapshots `files` (in the order the change touches them; `tool` picks
// their records) into "{change_name}.change" and holds their records on
// this thread. Fails, holding nothing, with an I/O error when a file or a
// record can't be read (a missing one is fine; a file or record that isn't
// UTF-8 is refused) or the change file can't be written, or a JSON error for
// a path that isn't UTF-8.
Result<PreparedChange> prepare_several_files(const ConnectRecordsLock& held, const std::filesystem::path& connect_dir,
                                             std::string_view tool, std::string_view change_name,
                                             std::span<const std::filesystem::path> files);

// Commits the change: releases its records, removes the prepared files of
// those no other change holds, then the change file. Never fails; what
// can't be removed stays for recovery.
void drop_prepared_change(PreparedChange change);

// Undoes the change: each file the change wrote and that still holds what
// it wrote gets its earlier text back, and its record its earlier state; a
// file not written yet is left, its record brought back to the snapshot's.
// A file changed since the change wrote it keeps its text, with a message
// "{file} changed meanwhile, so it was left as it is", and keeps its record
// made keys_only. Other failures come back as messages too, and keep the
// change file (and the prepared files not put back) for recovery to try
// again. Empty when everything went back without remark.
std::vector<std::string> undo_several_files(PreparedChange change);

}  // namespace strell_core::connect
