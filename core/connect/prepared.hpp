#pragma once
// A journal record's prepared file: written beside the record before the
// journal touches the configuration file, naming the file's text and the
// record's text before and after the change, and removed once both are
// written. One still there at start-up marks a write cut short, which
// recovery finishes or undoes. Inside a change across several files the
// prepared file stays until the change commits.
//
// Every call here runs under connect.lock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/json/error.hpp"

namespace strell_core::connect {

struct Prepared {
    std::string file;                          // the configuration file's path
    std::optional<std::string> before;         // its text before; none: no file
    std::optional<std::string> after;          // its text after; none: the change removes it
    std::optional<std::string> record_before;  // the record's text before; none: no record
    std::optional<std::string> record_after;   // the record's text after; none: no record left

    friend bool operator==(const Prepared&, const Prepared&) = default;
};

Expected<Prepared, json::ReadError> read_prepared(std::string_view bytes);
// Pretty JSON, every member, no final line feed; a path that isn't UTF-8 is
// a JSON error.
Result<std::string> write_prepared(const Prepared& prepared);

// The record's path with "prepared" in place of its "json" extension.
std::filesystem::path prepared_file_path(const std::filesystem::path& record_path);

// Writes the prepared file before a change; gives the prepared state that
// was there before, which only a record held by a change across several
// files keeps (its earliest `before` sides stay, the newest `after` sides
// are taken). Fails with the write's I/O or JSON error.
Result<std::optional<Prepared>> prepare_record_change(const std::filesystem::path& record_path,
                                                      const Prepared& prepared);

// Steps back from a change: writes `earlier` back, or removes the prepared
// file when there was none. Failures are passed over.
void write_prepared_record(const std::filesystem::path& record_path, const std::optional<Prepared>& earlier);

// After the file and the record are written: removes the prepared file, or,
// for a record a change across several files holds, keeps it with
// `record_after` set to the record file as it is now. Failures are passed over.
void finish_prepared_record(const std::filesystem::path& record_path);

// Brings a record file to `text`: writes it (whole-file, 0600 when new), or
// removes the file for none (one already gone counts as removed). An I/O
// error naming the record.
Result<void> write_record_file(const std::filesystem::path& record_path, const std::optional<std::string>& text);

// The record's prepared state; none when its file is missing or unreadable.
std::optional<Prepared> read_prepared_record(const std::filesystem::path& record_path);

}  // namespace strell_core::connect
