#pragma once
// The change journal's records read back with the present state of each
// configuration file: what the integrations, unticking, the waiting changes
// and the connection rows all work from. list_connect_records takes no lock;
// callers that act on the list take connect.lock first. What people read
// (the command line's listing and undo, the desktop's rows) comes from
// list_settled_connect_records, which settles changes cut short first.
// Blocking file work: call it from the blocking pool.

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/connect/journal.hpp"
#include "core/connect/recovery.hpp"
#include "core/base/error.hpp"
#include "core/state/records.hpp"

namespace strell_core::connect {

enum class RecordState : std::uint8_t {
    Intact,      // the journal's keys hold what it wrote (or what the tool rewrites itself)
    Edited,      // someone else changed one of the journal's keys since
    Missing,     // the file is gone
    Unreadable,  // the file is there but can't be read
};

struct ListedRecord {
    Record record;
    boost::json::value written_doc;  // the text the journal wrote, read as a document (null: unreadable)
    bool keys_intact = false;        // every key the journal set still holds what it wrote
    RecordState state = RecordState::Missing;
};

// The folder's records sorted by tool id, then by path component by
// component. No folder gives none; a record file that can't be read or
// parsed is passed over; only a folder that exists and can't be listed
// fails, with its I/O error.
Result<std::vector<ListedRecord>> list_connect_records(const std::filesystem::path& connect_dir);

// The records once changes cut short are settled: under connect.lock,
// recovery first (its report in `recovered` when given), then the listing.
// A folder that doesn't exist is neither made nor looked into.
Result<std::vector<ListedRecord>> list_settled_connect_records(const std::filesystem::path& connect_dir,
                                                               RecoveryReport* recovered = nullptr);

// The action a connect of `tool` is recorded as: ChangeModel when a model is
// asked for and the tool has records (a listing that fails counts as none),
// Connect otherwise.
state::OperationAction connect_action_for(const std::filesystem::path& connect_dir, std::string_view tool,
                                          std::optional<std::string_view> model);

// A tool served through the Claude gateway (ToolInfo::needs_claude_gateway)
// has a record whose keys still hold what the journal wrote. A folder that
// can't be listed counts as none.
bool claude_app_connected(const std::filesystem::path& connect_dir);

}  // namespace strell_core::connect
