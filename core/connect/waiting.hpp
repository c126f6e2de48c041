#pragma once
// Carrying out waiting app changes. A change to a part of a coding tool whose
// app is open waits in pending.json (core/connect/pending.hpp) until the app
// has closed; the walks here find the changes that may go ahead now (a model
// serves for them, their app has closed) and carry them out through their
// tool's integration, under connect.lock and pending.lock, re-reading the
// list under the locks so that several processes (the agent, the desktop,
// `finish-disconnects`) may walk the same folder. The walks take the locks
// for one change at a time: whether an app has closed is asked without
// them. Ready updates are only handed back: the agent's serving sync
// carries them out.
//
// The walks name no tool: each change's tool is looked up in the registry,
// and a change of any other app id is dropped.
//
// Blocking work only: the app-closed question may start helper programs.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/connect/integration.hpp"
#include "core/base/error.hpp"
#include "core/state/records.hpp"

namespace strell_core::connect {

// When each waiting change may next be asked about, by waiting_change_key.
// The agent keeps one for its run and lends it to each paced walk.
using NextChecks = std::map<std::string, std::chrono::steady_clock::time_point, std::less<>>;

// "{tool}/{part}/{dir}", an absent part or folder as empty text.
std::string waiting_change_key(const state::Pending& change);

// True when the key has no next check, or `now` plus one second of slack is
// at or after it.
bool waiting_change_due(const NextChecks& schedule, std::string_view key,
                       std::chrono::steady_clock::time_point now);

// How long a waiting change of the tool waits between checks.
std::chrono::seconds waiting_recheck_interval(const ToolWaitingChanges& tool, const state::Pending& change);

// The change as it is carried out: a connect to a named model, met with the
// routing policy's entry as the one serving model, goes to "route".
state::Pending substitute_route_model(state::Pending change, std::span<const ServingModel> serving);

// Whether the app the change waits for has closed: a change without a part
// waits for nothing; one with a `dir` asks about that folder's
// settings.json.
bool waiting_app_closed(const state::Pending& change, const ToolWaitingChanges& tool,
                        const std::filesystem::path& connect_dir);

// Carries out the folder's waiting connects and disconnects whose app has
// closed and hands back the updates that are ready; both in list order. A
// failing change is logged ("waiting change not applied") and stays. Ends
// early, without error, once the folder was unticked for the shutdown.
// Errors: connect.lock's (its time limit), pending.lock's, a save's; what
// was carried out before stays done.
Result<std::vector<state::Pending>> apply_waiting_changes(const std::filesystem::path& connect_dir,
                                                          const ServingNow& serving);

// The same, asking about each change at most once per its recheck interval:
// a due change's next check is set to `start` plus the interval.
Result<std::vector<state::Pending>> apply_waiting_changes_paced(const std::filesystem::path& connect_dir,
                                                                const ServingNow& serving,
                                                                NextChecks& schedule,
                                                                std::chrono::steady_clock::time_point start);

// The same for one tool's changes only; true when one came out.
Result<bool> apply_waiting_changes_of_tool(const std::filesystem::path& connect_dir, const ServingNow& serving,
                                           std::string_view tool);

// One round of `finish-disconnects`: carries out the waiting disconnects
// whose app has closed, and gives how long to wait before the next round
// (the shortest recheck interval of the disconnects left), or none when no
// disconnect of a known tool waits any more.
Result<std::optional<std::chrono::seconds>> finish_disconnects_round(const std::filesystem::path& data_root);

}  // namespace strell_core::connect
