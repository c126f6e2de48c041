#pragma once
// What the main loop knows of its language models at run time: llama-swap's
// last word on each model, load failures, layer placement and tool support
// (all by serving alias, from the swap watcher's events), and from these each
// tracked pipeline's load state with the time it began, the load times, and
// what changed for the model-status keys. The loop owns the record; nothing
// here is locked, and only the load times are saved.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/daemon/status/model_view.hpp"
#include "core/daemon/status/status_files.hpp"
#include "core/engines/health.hpp"
#include "core/engines/llm/events.hpp"
#include "core/state/desired.hpp"
#include "core/transport/model_status.hpp"

namespace strell_core::daemon {

struct LayerPlacement {
    std::uint32_t on_gpu = 0;
    std::uint32_t total = 0;
    friend bool operator==(const LayerPlacement&, const LayerPlacement&) = default;
};

struct LoadEntry {
    std::string alias;
    std::optional<std::string> error;
    double since = 0;  // seconds since 1970: when this state began
    status::LoadState state = status::LoadState::Starting;
    friend bool operator==(const LoadEntry&, const LoadEntry&) = default;
};

struct ModelRuntime {
    // By serving alias, from the watcher.
    std::map<std::string, engines::llm::SwapModelState> swap_states;
    std::map<std::string, std::string> load_failures;
    std::set<std::string> fresh_failures;  // a load failure came since the last update
    std::map<std::string, LayerPlacement> offload;
    std::map<std::string, bool> tools;
    // By pipeline id.
    std::map<std::string, LoadEntry> entries;
    status::LoadTimes load_times;  // seconds the last load took
    bool load_times_changed = false;
};

// What the loop acts on after an event.
namespace model_action {
struct LoadFailed {
    std::string model;
    std::string error;
    bool new_text = false;  // differs from the failure recorded before
    friend bool operator==(const LoadFailed&, const LoadFailed&) = default;
};
struct PartlyOnCpu {
    std::string model;
    std::uint32_t on_gpu = 0;
    std::uint32_t total = 0;
    friend bool operator==(const PartlyOnCpu&, const PartlyOnCpu&) = default;
};
struct RestartEngine {
    std::string engine;
    friend bool operator==(const RestartEngine&, const RestartEngine&) = default;
};
}  // namespace model_action

// std::monostate: nothing to act on.
using ModelAction =
    std::variant<std::monostate, model_action::LoadFailed, model_action::PartlyOnCpu, model_action::RestartEngine>;

ModelAction apply_model_event(ModelRuntime& runtime, engines::llm::SwapEvent event);

// True when a load failure's text says the model's port couldn't be had
// (ASCII case ignored).
bool bind_error_text(std::string_view error);

// One tracked pipeline as the load states see it.
struct LoadInput {
    std::string pipeline_id;
    std::string alias;
    std::optional<std::string> error;
    bool engine_up = false;  // the engine runs with this model in its configuration
};

// The tracked pipelines: those set to serve, then those routing names here
// (a pipeline may be in both), each with the language-model engine's word on
// it. `engines` may lack the "llm" record.
std::vector<LoadInput> load_inputs(const state::DesiredState& desired, const std::vector<engines::EngineHealth>& engines);

// Updates the load entries and load times at `now`; the pipeline ids whose
// entry changed, in input order.
std::vector<std::string> update_load_states(ModelRuntime& runtime, const std::vector<LoadInput>& inputs, double now);

// The pipelines whose model the engine serves now: loaded, or idle and
// loaded on the first request.
std::set<std::string> ready_pipelines(const ModelRuntime& runtime);

// The inputs, the update at the system clock's now and a debug line per
// changed entry; the changed pipeline ids.
std::vector<std::string> log_model_load_states(ModelRuntime& runtime, const state::DesiredState& desired,
                                               const std::vector<engines::EngineHealth>& engines);

// The entry's load members on `status`: the error cleaned for Control's eyes
// (secrets masked, the profile folder as "~", white space runs as one space,
// 300 characters and "…" at most).
void fill_model_runtime_status(const LoadEntry& entry, transport::ModelStatus& status);

// The load members of each listed pipeline that has an entry, in order: what
// goes out on its model-status key.
std::vector<std::pair<std::string, transport::ModelStatus>> model_runtime_records(const ModelRuntime& runtime,
                                                                                  const std::vector<std::string>& ids);

// Every occurrence of the user's profile folder replaced by "~".
std::string shorten_profile_path(std::string_view text);

// The layers on the GPU of a loaded pipeline, from its alias's offload note.
std::optional<LayerPlacement> gpu_layers_of(const ModelRuntime& runtime, const std::string& pipeline_id);

}  // namespace strell_core::daemon
