#pragma once
// The command fold: every Control command but UPDATE_AGENT changes the
// desired state through apply_command, a pure function that checks the
// command, changes the state in place and says what follows (status updates
// to publish, the result text, a refused routing, the work left for the
// command executor, the agent configuration to apply).
//
// apply_command_and_persist runs the fold on a copy of the live state and
// saves the copy before anyone may see it: a refused or unsaved command
// changes nothing, and the caller puts the returned copy in place of the
// live state.

#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/state/command.hpp"
#include "core/state/desired.hpp"
#include "core/transport/model_status.hpp"

namespace strell_core::daemon {

namespace fold_effect {
// Start or join the download of the pipeline's model.
struct Deploy {
    std::string pipeline_id;
    friend bool operator==(const Deploy&, const Deploy&) = default;
};
// Build the desired engines from the new state and hand them to the engine worker.
struct ApplyEngines {
    friend bool operator==(const ApplyEngines&, const ApplyEngines&) = default;
};
// Cancel the pipeline's running deploy.
struct CancelDeploy {
    std::string pipeline_id;
    friend bool operator==(const CancelDeploy&, const CancelDeploy&) = default;
};
// Remove the model file (one plain file name in the models folder).
struct Uninstall {
    std::string pipeline_id;
    std::string model_file;
    friend bool operator==(const Uninstall&, const Uninstall&) = default;
};
}  // namespace fold_effect

using FoldEffect = std::variant<fold_effect::Deploy, fold_effect::ApplyEngines, fold_effect::CancelDeploy,
                                fold_effect::Uninstall>;

using StatusUpdate = std::pair<std::string, transport::ModelStatus>;  // pipeline id, record

struct FoldResult {
    std::vector<StatusUpdate> status_updates;
    std::string text;                        // the result text on success
    std::optional<std::string> refusal;      // a refused routing of UPDATE_AGENT_CONFIG
    std::optional<FoldEffect> effect;
    std::optional<boost::json::value> agent_config;  // UPDATE_AGENT_CONFIG's whole configuration
    friend bool operator==(const FoldResult&, const FoldResult&) = default;
};

// Folds one command into `desired`. Refusals are invalid-command errors;
// after one the state may hold partial changes, which the caller drops.
Result<FoldResult> apply_command(state::DesiredState& desired, const state::CommandPayload& payload);

// The fold, plus a full status record for every pipeline whose routed alias
// appeared, went or changed (ascending id) and for the speech pipelines that
// started or stopped being the one that serves. Where the fold already has
// an update for such a pipeline, its unset backup and alias are filled in.
Result<FoldResult> diff_and_apply(state::DesiredState& desired, const state::CommandPayload& payload);

struct FoldFailure {
    // Refused: the command was refused. Otherwise the new state was not saved.
    bool refused = true;
    std::string text;  // what the command's result says
    friend bool operator==(const FoldFailure&, const FoldFailure&) = default;
};

struct PersistedFold {
    state::DesiredState desired;  // saved to desired.json
    FoldResult result;
};

// diff_and_apply on a copy of `live`, then the copy saved under `root`.
// `live` is never changed: a refusal gives its "invalid command: ..." text, a
// failed save "state persist failed: {}" (logged at error level). A deploy's
// `waiter` (the id of the Control command that waits for its download) is
// saved with it, and the waiting commands of pipelines that left the state go.
Expected<PersistedFold, FoldFailure> apply_command_and_persist(const state::DesiredState& live,
                                                               const state::CommandPayload& payload,
                                                               const std::filesystem::path& root,
                                                               std::optional<std::string> waiter = std::nullopt);

// Drops the waiting commands of pipelines the state no longer has.
void keep_waiting_commands_of_pipelines(state::DesiredState& desired);

// The one-line description of a received command for its log entry.
std::string describe_command(const state::CommandPayload& payload);

// What a command that can't get a place in the engine worker's queue answers.
std::string_view engine_change_refusal(bool queue_closed);

}  // namespace strell_core::daemon
