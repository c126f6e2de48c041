#pragma once
// What the agent keeps of its status beyond its own run, in the state folder:
// status.json (the last published status record, for the command line while
// no agent runs), load-times.json (how long each model took to load) and
// model-names.json (display names from Control's catalogue); and the
// main-loop step that decides which names to ask the catalogue for.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/daemon/status/snapshot.hpp"

namespace strell_core::daemon::status {

// Pipeline id to load time in seconds.
using LoadTimes = std::map<std::string, double>;
// Pipeline id to display name.
using ModelNames = std::map<std::string, std::string>;

std::filesystem::path load_times_file(const std::filesystem::path& root);
std::filesystem::path model_names_file(const std::filesystem::path& root);

// The tables as saved; an empty table when the file is missing, unreadable
// or not wholly an object of the table's shape. Silent.
LoadTimes load_load_times(const std::filesystem::path& root);
ModelNames load_model_names(const std::filesystem::path& root);

// Write the whole table (pretty, flushed before it replaces the file). A
// failure is logged at debug level and returned; the next save tries again.
std::error_code save_load_times(const std::filesystem::path& root, const LoadTimes& table);
std::error_code save_model_names(const std::filesystem::path& root, const ModelNames& table);

// Writes `bytes` as the target's whole new content like the whole-file
// writer (parent folders, temporary file beside it, replacement keeping the
// target's mode, clean-up on failure) but without flushing the temporary
// file first: status.json is rewritten often and a lost write costs nothing.
std::error_code write_file_unflushed(const std::filesystem::path& target, std::string_view bytes);

// A problem that ends the process before any run keeps the status (a start
// that failed) goes in front of the recent problems of status.json, with the
// verdict that follows, so that the command line shows it once the process
// has gone. A missing or unreadable file starts from `fallback`.
std::error_code note_problem_in_status_file(const std::filesystem::path& root, const StatusSnapshot& fallback,
                                            const Problem& problem);

// Stores the catalogue's names: each trimmed of white space at both ends,
// empty ones skipped, stored unless the table already holds that same name.
// True when the table changed.
bool apply_catalogue_names(ModelNames& table, const std::vector<std::pair<std::string, std::string>>& names);

// A pipeline's name is asked for at most once per this interval while
// Control stays reachable.
inline constexpr std::chrono::seconds kCatalogueAskInterval{300};

// What the catalogue questions remember between passes of the main loop.
struct CatalogueAsks {
    std::map<std::string, std::chrono::steady_clock::time_point> asked_at;
    bool was_reachable = false;
};

// One pass: the pipeline ids (in the order given) to ask the catalogue for
// now, each then recorded as asked at `now`. Nothing while Control is not
// reachable, without an identity or with the removed mark. Coming back
// reachable forgets every earlier question.
std::vector<std::string> ask_catalogue_names(CatalogueAsks& asks, bool reachable, bool has_identity,
                                             bool removed_mark, const std::vector<std::string>& pipeline_ids,
                                             const ModelNames& names, std::chrono::steady_clock::time_point now);

}  // namespace strell_core::daemon::status
