#pragma once
// What the main loop knows of the language-model engine from its watcher: the
// names in the last full report, each model's load state, load errors and
// layer placement. The watcher sends what it sees as WatchEvents; the loop
// folds each into its EngineWatchState and acts on the WatchAction it gets
// back. Status records read the state; nothing of it is saved.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace strell_core::daemon {

namespace watch {

// The watcher's events; the variant index is the event's code.
struct ReportedNames {
    std::vector<std::string> names;
};
struct LoadState {
    std::string model;
    std::uint8_t code = 0;  // the watcher's load-state code, kept as it comes
};
struct LoadFailed {
    std::string model;
    std::string error;
};
struct Offload {
    std::string model;
    std::uint32_t on_gpu = 0;
    std::uint32_t total = 0;
};
struct RestartEngine {
    std::string engine;
};
struct ClearReported {};

// What the loop should act on after an event.
struct ModelLoadFailed {
    std::string model;
    std::string error;
    friend bool operator==(const ModelLoadFailed&, const ModelLoadFailed&) = default;
};
struct PartlyOnCpu {
    std::string model;
    std::uint32_t on_gpu = 0;
    std::uint32_t total = 0;
    friend bool operator==(const PartlyOnCpu&, const PartlyOnCpu&) = default;
};
struct RestartEngineNamed {
    std::string engine;
    friend bool operator==(const RestartEngineNamed&, const RestartEngineNamed&) = default;
};

}  // namespace watch

using WatchEvent = std::variant<watch::ReportedNames, watch::LoadState, watch::LoadFailed, watch::Offload,
                                watch::RestartEngine, watch::ClearReported>;

// std::monostate: nothing to act on.
using WatchAction = std::variant<std::monostate, watch::ModelLoadFailed, watch::PartlyOnCpu, watch::RestartEngineNamed>;

struct LayerPlacement {
    std::uint32_t on_gpu = 0;
    std::uint32_t total = 0;
    friend bool operator==(const LayerPlacement&, const LayerPlacement&) = default;
};

struct EngineWatchState {
    std::unordered_set<std::string> reported;                    // names in the last full report
    std::unordered_map<std::string, std::string> load_errors;    // last load error per model
    std::unordered_set<std::string> errored;                     // every model that ever failed to load
    std::unordered_map<std::string, std::uint8_t> load_states;   // last load-state code per model
    std::unordered_map<std::string, LayerPlacement> offload;     // last layer placement per model
};

EngineWatchState new_engine_watch_state();

// Folds one event into the state. A load error is reported once per distinct
// text; a placement with fewer layers on the GPU than the model has is
// reported every time it arrives.
WatchAction apply_watch_event(EngineWatchState& state, WatchEvent event);

// True when an engine's error text says its port was taken by someone else
// (ASCII case ignored).
bool bind_error_text(std::string_view error);

}  // namespace strell_core::daemon
