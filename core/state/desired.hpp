#pragma once
// What Control wants on this device: the pipelines with their serving
// settings, the route run while no routing policy is in force, the routing
// policy, telemetry, peer serving and analytics settings, the serving settings
// put aside while a pipeline's serving is off, and the last refused policy.
// Kept in state/desired.json, with desired.json.previous (the last good file,
// copied before each save) and desired.json.damaged (an unreadable file moved
// aside) beside it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/error.hpp"
#include "core/json/record.hpp"
#include "core/state/pipeline.hpp"
#include "core/state/routing_destination.hpp"
#include "core/state/routing_policy.hpp"

namespace strell_core::state {

// The web origin of the organisation's workspace application, the one the
// desktop opens as its workspace page; always an allowed browser origin.
inline constexpr std::string_view kWorkspaceOrigin = "https://workspace.tarnwick.com";

struct DesiredState {
    std::vector<PipelineEntry> pipelines;
    Route routing;  // the local route unless Control set another
    std::optional<RoutingPolicyDocument> routing_policy;
    std::optional<std::uint64_t> telemetry_interval_secs;
    bool peer_serving_enabled = false;
    bool analytics_enabled = false;
    std::optional<std::uint64_t> analytics_generation;
    // Pipeline id to the serving settings taken off it when its serving stopped.
    std::map<std::string, StoppedServing> stopped;
    std::optional<RoutingRefusal> routing_refused;
    // Pipeline id to the ids of Control's deploy commands that wait for its
    // download's end, kept so that a download a crash or a quit cut short
    // still answers them once it is restarted. Only for desired pipelines.
    std::map<std::string, std::vector<std::string>> waiting_commands;
    friend bool operator==(const DesiredState&, const DesiredState&) = default;
};

// The first pipeline with this id, or none.
const PipelineEntry* find_pipeline(const DesiredState& desired, std::string_view pipeline_id);

std::filesystem::path desired_previous_file(const std::filesystem::path& root);
std::filesystem::path desired_damaged_file(const std::filesystem::path& root);

// Any JSON object (even {}) or the array form; every pipeline's flags false.
Expected<DesiredState, json::ReadError> read_desired(std::string_view text);
// Two-space indent, no line break at the end; analytics_generation, stopped,
// routing_refused and waiting_commands left out when none or empty.
std::string write_desired(const DesiredState& state);

// The agent's loader. A missing file is the empty state; a file that cannot be
// read is an io error. A file that does not read as a desired state is moved
// aside to desired.json.damaged, the state comes from desired.json.previous
// (else the empty state) with one warning, and that state is written back to
// desired.json at once, so that the next start does not lose it. (When the
// damaged file could not be moved aside and there is nothing to recover, it is
// left where it is.)
Result<DesiredState> load_desired_state(const std::filesystem::path& root);

// The command line's and the desktop's read: the same result as the agent's
// loader would give, without touching any file and without a warning.
Result<DesiredState> read_desired_state(const std::filesystem::path& root);

// Copies the current desired.json byte for byte to desired.json.previous when
// it reads as a desired state (best effort), then writes the new state whole.
Result<void> save_desired_state(const DesiredState& state, const std::filesystem::path& root);

// The browser origins the gateway admits: the workspace origin and the origins
// of every installed language-model or audio-transcriber pipeline that has a
// serving record. Compared exactly.
std::unordered_set<std::string> allowed_origins(const DesiredState& state);

}  // namespace strell_core::state

template <>
struct strell_core::json::Record<strell_core::state::DesiredState> {
    using T = strell_core::state::DesiredState;
    static constexpr std::string_view name = "DesiredState";
    static constexpr auto members = std::make_tuple(
        def("pipelines", &T::pipelines), def("routing", &T::routing),
        opt("routing_policy", &T::routing_policy).array_optional(),
        opt("telemetry_interval_secs", &T::telemetry_interval_secs).array_optional(),
        def("peer_serving_enabled", &T::peer_serving_enabled), def("analytics_enabled", &T::analytics_enabled),
        opt("analytics_generation", &T::analytics_generation).omit_none().array_optional(),
        def("stopped", &T::stopped).omit_empty(),
        opt("routing_refused", &T::routing_refused).omit_none().array_optional(),
        def("waiting_commands", &T::waiting_commands).omit_empty().array_optional());
};
