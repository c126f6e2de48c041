#pragma once
// Describes the agent as one status record. The main loop gathers what the
// record reads into StatusSources after each event it handles and in each
// telemetry period; build_status_snapshot compares the new record with the
// one the status cell holds and, only when they differ, publishes it and
// rewrites state/status.json. Between calls only the file's state is kept:
// a write that failed is made again at the next build.
//
// While the device is marked removed from Control, the routing side (serving
// target, routed models, route view) is worked out as if the desired state
// had no routing and no policy: Control no longer stands behind either.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/daemon/api/status_cell.hpp"
#include "core/daemon/model_downloads/progress.hpp"
#include "core/daemon/serving/local_serving.hpp"
#include "core/daemon/telemetry/routing_status.hpp"
#include "core/daemon/status/snapshot.hpp"
#include "core/daemon/status/status_files.hpp"
#include "core/routing/offered_models.hpp"
#include "core/state/desired.hpp"
#include "core/state/model_settings.hpp"
#include "core/state/session.hpp"

namespace strell_core::daemon {

using model_downloads::DownloadProgress;

// Where the language-model engine stands with one model.
struct ModelStateEntry {
    status::LoadState state = status::LoadState::Starting;
    double since = 0;  // seconds since 1970, with a fraction
    std::optional<std::string> error;
};

struct GpuLayers {
    std::uint32_t on_gpu = 0;
    std::uint32_t total = 0;
};

struct StatusSources {
    state::DesiredState desired;
    std::optional<state::Identity> identity;  // none before set-up
    bool removed = false;                     // Control no longer knows this device
    std::map<std::string, DownloadProgress> downloads;     // by pipeline id
    std::map<std::string, std::string> download_errors;    // by pipeline id
    std::optional<std::uint64_t> retry_at;                 // held-back download retry, seconds since 1970
    std::vector<status::EngineHealth> engines;
    std::optional<std::string> update_available;
    std::optional<status::RolledBackUpdate> update_rolled_back;
    bool supervisor_gone = false;
    std::optional<std::string> lan_api;
    std::optional<std::string> serve_error;  // why the gateway isn't listening
    std::optional<std::vector<status::GpuView>> gpus;  // none when no list was kept
    std::optional<status::RoutingStatusReport> routing;
    std::optional<RoutePreview> route_preview;
    std::uint64_t connect_revision = 0;
    std::map<std::string, ModelStateEntry> model_states;  // by pipeline id
    status::ModelNames display_names;                      // by pipeline id
    status::LoadTimes load_times;                          // by pipeline id, seconds
    state::ModelSettingsMap model_settings;                // by pipeline id
    std::map<std::string, bool> tools;                     // by serving alias
    std::map<std::string, GpuLayers> gpu_layers;           // by pipeline id, for loaded models
    std::vector<std::string> fit_notes;                    // the standing conditions, in order
};

// ---- serving target ----

// The model requests go to while no local language model serves: a cloud
// or peer route of the policy (its override, else its default), else a
// cloud personal route. None for a local route, an empty model or a peer
// without an address.
std::optional<routing::RemoteModel> serving_via_target(const state::Route& routing,
                                                       const std::optional<state::RoutingPolicyDocument>& policy);
// "{model}", "{model} on a peer", each followed by " (routed by policy)"
// when rules choose.
std::string serving_via_text(const routing::RemoteModel& target);

// Some installed language model has serving settings.
bool local_language_model_serves(const state::DesiredState& desired);

// Some installed model serves here: a classifier, or a language or speech
// model with serving settings.
bool some_pipeline_serves(const state::DesiredState& desired);

// True only with the removed mark, an identity and the installed program
// in the root as a plain file; false when it cannot be examined.
bool removed_from_control(bool removed, bool has_identity, const std::filesystem::path& root);

// ---- model views ----

status::ModelView build_model_view(const StatusSources& sources, const state::PipelineEntry& entry,
                                   const std::map<std::string, std::string>& routed,
                                   const std::filesystem::path& root);
std::vector<status::ModelView> build_model_views(const StatusSources& sources,
                                                 const std::map<std::string, std::string>& routed,
                                                 const std::filesystem::path& root);

// ---- route view ----

status::RouteStep cloud_step(std::string_view provider_id, std::string model);
status::RouteStep peer_step(std::optional<std::string> model, std::optional<std::string> endpoint);
status::RouteStep route_step_for(const state::DesiredState& desired, const state::Destination& route);
std::vector<status::RouteStep> chain_steps(const state::DesiredState& desired,
                                           const state::RoutingPolicyDocument& policy);
// From the working copy; none when there is neither a policy, a routing nor
// a refusal. The preview marks the steps (or gives the rule's step) only
// under a policy.
std::optional<status::RouteView> build_route_view(const state::DesiredState& working,
                                                  const std::optional<RoutePreview>& preview);

// ---- the record ----

// The record for these sources at `now` (seconds since 1970); reads the
// environment (ports, host name), the models folder and the process's
// recent problems.
status::StatusSnapshot make_status_snapshot(const StatusSources& sources, const std::filesystem::path& root,
                                            bool headless, bool transport_connected, std::uint64_t now);

// What the status file's writer remembers from one build to the next.
struct StatusFileState {
    // The file doesn't hold the record published last (its write failed,
    // or the start published one without writing it): the next build writes
    // the file, whether or not the record changed.
    bool stale = false;
};

// Builds the record; when it differs from the one `status` holds, publishes
// it and writes state/status.json, and writes the file too while `file` is
// stale. True when it published.
bool build_status_snapshot(const StatusSources& sources, const std::filesystem::path& root, bool headless,
                           const StatusWatch& status, bool transport_connected, StatusFileState& file);

}  // namespace strell_core::daemon
