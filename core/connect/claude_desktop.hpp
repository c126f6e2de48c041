#pragma once
// Claude Desktop's files. In its "3p" deployment mode Claude Desktop sends
// every chat to an inference gateway named by a profile in its
// configuration library. Connecting it writes this program's own profile
// into the library, marks it applied in the library's index and switches
// every claude_desktop_config.json to that mode; disconnecting puts all of
// it back. Every write of a connect goes through the change journal as one
// change across the files ("claude-desktop"), so a failure half way, a
// disconnect or a restart puts back exactly what was there.
//
// Folders: the 3p data folder (the base) is "Claude-3p" or "Claude Nest-3p"
// in the local data folder; Claude Desktop's own configuration may be in
// "Claude" or "Claude Nest" there, or in "Claude" in the roaming one.
//
// Blocking file work only. apply and the records' put-back take the hold
// on connect.lock.

#include <boost/json/array.hpp>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/connect/config_doc.hpp"
#include "core/connect/connect_lock.hpp"
#include "core/connect/listing.hpp"
#include "core/connect/serving_model.hpp"
#include "core/base/error.hpp"

namespace strell_core::connect {

// This program's entry in Claude Desktop's configuration library: the entry
// file's name, its id in the index and the index's appliedId. Removal finds
// the entries of every earlier version by it, so it never changes.
inline constexpr std::string_view kClaudeLibraryEntryId = "d5ef6b6c-cd5d-4bfc-8315-550125c282f9";
inline constexpr std::string_view kClaudeDesktopConfigFile = "claude_desktop_config.json";
inline constexpr std::string_view kClaudeDesktopChange = "claude-desktop";

struct ClaudeDesktopPaths {
    std::filesystem::path entry_file;  // {base}/configLibrary/{id}.json
    std::filesystem::path meta_file;   // {base}/configLibrary/_meta.json, the index
    // The base's claude_desktop_config.json first, then the existing candidates'.
    std::vector<std::filesystem::path> config_files;
    friend bool operator==(const ClaudeDesktopPaths&, const ClaudeDesktopPaths&) = default;
};

// Appends claude_desktop_config.json in each candidate that is a folder
// (links followed; the path stays the candidate's own), in order. A
// candidate that can't be examined is passed over.
void claude_desktop_candidate_configs(std::span<const std::filesystem::path> candidates,
                                      std::vector<std::filesystem::path>& configs);
std::vector<std::filesystem::path> claude_desktop_candidate_configs(std::span<const std::filesystem::path> candidates);

ClaudeDesktopPaths claude_desktop_config_paths(const std::filesystem::path& base,
                                               std::span<const std::filesystem::path> candidates);

// The files as they are now; none without a local data folder.
std::optional<ClaudeDesktopPaths> locate_claude_desktop();

// Copies of the library entries but this program's own (objects whose "id"
// is exactly the fixed id), in order.
boost::json::array other_library_entries(const boost::json::array& entries);
// The same, in place.
void remove_own_library_entries(boost::json::array& entries);

// The gateway profile's edits of the entry file: the eleven fixed members,
// then inferenceModels when a model serves.
std::vector<ConfigEdit> claude_desktop_profile(std::string_view base_url, std::span<const ServingModel> models);
// The index's edits: appliedId, then entries (the others', then ours last).
std::vector<ConfigEdit> claude_desktop_applied_entry(std::optional<std::string_view> index_text);
ConfigEdit claude_desktop_deployment_mode();

// The file holds every edit: each non-null value at its key path (JSON
// equality, members in any order), each null edit's member absent. False
// for a file that can't be read.
bool config_holds_edits(const std::filesystem::path& path, std::span<const ConfigEdit> edits);

// The entry file, the index and every configuration file are as applying
// would leave them.
bool claude_desktop_profile_in_place(const ClaudeDesktopPaths& paths, std::string_view base_url,
                                     std::span<const ServingModel> models);

// Writes the three kinds of file as one journalled change; on a failure the
// files already written go back and the first failure is returned (with
// what couldn't be put back).
Result<void> apply_claude_desktop_profile(const ConnectRecordsLock& held, const std::filesystem::path& connect_dir,
                                          const ClaudeDesktopPaths& paths, std::string_view base_url,
                                          std::span<const ServingModel> models);

struct RestoreFailure {
    ListedRecord record;
    CoreError error;
};
struct RestoreReport {
    std::vector<ListedRecord> restored;
    std::vector<RestoreFailure> failed;
};

// Puts back every Claude Desktop record (a `claude` record that isn't
// Claude Code's), going on past one that fails.
Result<RestoreReport> put_back_claude_desktop_records(const ConnectRecordsLock& held,
                                                      const std::filesystem::path& connect_dir);

// The records' put-back, then the removal of the entry file and of this
// program's traces in the index (appliedId when it names us, our entries),
// which the records may no longer cover. An index that
// isn't a JSON object is left as it is. The index is written only while it
// still holds what was read, so a save by Claude Desktop in between fails
// with `config_changed` instead of being overwritten.
Result<RestoreReport> remove_claude_desktop_profile(const ConnectRecordsLock& held,
                                                    const std::filesystem::path& connect_dir,
                                                    const ClaudeDesktopPaths& paths);

// "couldn't restore {path}: {error}", one per failure.
std::vector<std::string> restore_failure_lines(std::span<const RestoreFailure> failed);

}  // namespace strell_core::connect
