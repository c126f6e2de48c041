#pragma once
// The set-up attempt: one pass of the desktop set-up window, from its
// opening until the device is ready, the user leaves, or the registration
// changes. It ties the set-up events together under one workflow attempt id
// and survives restarts in state/setup-attempt.json. Bookkeeping only: file
// failures are logged by the file routines, and nothing here holds up the
// set-up.

#include <functional>
#include <string_view>

#include "core/daemon/analytics/analytics.hpp"
#include "core/runtime/clock.hpp"
#include "core/state/desired.hpp"
#include "core/state/setup_attempt.hpp"

namespace strell_core::daemon {

// A fresh attempt: a new id, started now, no path chosen yet.
state::SetupAttempt new_setup_attempt(std::optional<std::string> device_id, bool analytics_at_start,
                                      std::optional<std::uint64_t> config_version_at_start,
                                      const runtime::Clock& clock);

// An attempt opened before registration takes the device once there is
// one; an attempt of a device that changed or went ends, its file removed.
void sync_setup_attempt_device(AnalyticsScope& scope);

// The set-up window's commands: opening (again, it continues the open
// attempt), a path chosen ("local" or "cloud"), and leaving.
void open_setup_attempt(AnalyticsScope& scope);
void select_setup_path(AnalyticsScope& scope, std::string_view path);
void leave_setup(AnalyticsScope& scope, bool deferred);

// What the readiness check reads besides the agent's state.
struct ReadinessInputs {
    // A serving pipeline's model is loaded or idle in the engine.
    std::function<bool(std::string_view pipeline_id)> model_ready;
    // The agent holds a provider key under this key id.
    std::function<bool(std::string_view key_id)> has_provider_key;
    // The peer default route's gateway answered the set-up probe, and the
    // value the probe waits for is there.
    bool peer_answered = false;
    bool peer_gate_open = false;
};

// Ends the open attempt of a registered device once the device is ready:
// "local" when a serving model runs, else "cloud" for a newer routing policy
// whose default leaves the device and can be reached. Reports
// `device_setup_ready` once per attempt while analytics is on; true when
// the remembered ready attempt changed (the caller saves).
bool record_destination_kind(AnalyticsScope& scope, const ReadinessInputs& inputs);

// The peer gateway the set-up probe asks, without trailing '/': the default
// of a routing policy newer than the attempt's start, when it is a peer with
// a known address; none otherwise.
std::optional<std::string> setup_probe_address(const state::DesiredState& working, const state::SetupAttempt& attempt);

// Sets the remembered ready attempt; true when it was another.
bool note_ready_attempt(telemetry::AnalyticsState& state, const std::string& attempt_id);

// After a routing policy was applied: the routing event for a config version
// not reported before (while analytics is on; the version moves on either
// way), then the readiness check without a peer answer; saves when either
// changed something.
void note_routing_applied(AnalyticsScope& scope, std::chrono::nanoseconds apply_duration,
                          const ReadinessInputs& inputs);

}  // namespace strell_core::daemon
