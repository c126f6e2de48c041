/*
 * Follows a set-up attempt from its opening to its end and reports the milestones as analytics
 * events. The attempt lives in the scope and on disk and is tied to one device id; opening it,
 * choosing a path and gaining a device save it, while leaving, becoming ready or a change of
 * device removes it. Readiness looks at local models first, then at a routing policy newer than
 * the one at the start. Events pass through one helper that tests consent, so the attempt itself
 * is tracked even with analytics off.
 */
#include "core/daemon/analytics/setup_tracking.hpp"

#include <limits>

#include "core/daemon/analytics/analytics_events.hpp"
#include "core/daemon/control/control_tasks.hpp"
#include "core/state/desired.hpp"

namespace strell_core::daemon {

namespace {

// The device the attempt belongs to: the session's, while Control knows it.
std::optional<std::string> current_device(const AnalyticsScope& scope) {
    // A session may still be loaded after removal, so this test has to come before the session's
    // device is used.
    if (scope.removed_from_control) return std::nullopt;
    return session_device(scope.session);
}

// Set-up events go in only while analytics is on; true when one went in.
bool push_when_on(AnalyticsScope& scope, telemetry::AnalyticsEnvelope event) {
    const std::optional<std::uint64_t> generation = analytics_consent(scope);
    if (!generation) return false;
    // Stamped with the consent of this moment, so a later change of generation lets
    // prune_analytics drop the event.
    telemetry::push_analytics_event(scope.state, std::move(event), *generation);
    return true;
}

// Clears the copy in memory and the one on disk together, so a finished attempt is not found again
// from its file. References into *scope.attempt are invalid after this call.
void end_attempt(AnalyticsScope& scope) {
    scope.attempt.reset();
    state::remove_setup_attempt(scope.root);
}

// The routing policy of what the agent works from.
std::optional<state::RoutingPolicyDocument> working_policy(const AnalyticsScope& scope) {
    return working_desired_state(scope.desired, scope.removed_from_control).routing_policy;
}

// No version is never newer, and any version is newer than none. With 7 at the start, 7 fails and
// 8 passes.
bool newer_than_start(const std::optional<std::uint64_t>& version, const std::optional<std::uint64_t>& at_start) {
    return version && (!at_start || *version > *at_start);
}

// How the device is ready: "local", "cloud", or none yet.
std::optional<std::string_view> readiness(const AnalyticsScope& scope, const ReadinessInputs& inputs) {
    // A ready local model decides at once, whatever the routing policy says or how old it is. An
    // unset model_ready callback counts as not ready.
    for (const state::PipelineEntry& p : scope.desired.pipelines) {
        if (!state::has_serving_settings(p.pipeline)) continue;
        if (inputs.model_ready && inputs.model_ready(state::pipeline_id(p.pipeline))) return "local";
    }
    const std::optional<state::RoutingPolicyDocument> policy = working_policy(scope);
    if (!policy) return std::nullopt;
    const std::optional<std::uint64_t> version = policy->meta ? policy->meta->config_version : std::nullopt;
    // A route that was already there when set-up began does not show that this attempt achieved
    // anything. The attempt is read without a test here, so the caller must have made sure there
    // is one.
    if (!newer_than_start(version, scope.attempt->config_version_at_start)) return std::nullopt;
    const state::Destination& route = policy->default_destination;
    if (const auto* key = std::get_if<state::DestinationKey>(&route)) {
        if (inputs.has_provider_key && inputs.has_provider_key(key->key_id)) return "cloud";
    } else if (std::holds_alternative<state::DestinationPeer>(route)) {
        // A peer route is reported as "cloud" as well, but needs both an answer from the peer and
        // an open gate. A route to a device falls through to none, as local readiness was settled
        // above.
        if (inputs.peer_answered && inputs.peer_gate_open) return "cloud";
    }
    return std::nullopt;
}

}  // namespace

state::SetupAttempt new_setup_attempt(std::optional<std::string> device_id, bool analytics_at_start,
                                      std::optional<std::uint64_t> config_version_at_start,
                                      const runtime::Clock& clock) {
    state::SetupAttempt attempt;
    attempt.id = telemetry::new_event_id();
    attempt.device_id = std::move(device_id);
    attempt.started_ms = state::unix_millis(clock.system_now());
    attempt.analytics_at_start = analytics_at_start;
    attempt.config_version_at_start = config_version_at_start;
    return attempt;
}

void sync_setup_attempt_device(AnalyticsScope& scope) {
    if (!scope.attempt) return;
    const std::optional<std::string> device = current_device(scope);
    // An attempt opened before registration has no device yet. It waits until one is known, then
    // takes it and is saved, so the same attempt carries on across registration.
    if (!scope.attempt->device_id) {
        if (!device) return;
        scope.attempt->device_id = device;
        state::save_setup_attempt(scope.root, *scope.attempt);
        return;
    }
    // Another registration's set-up is not this one's: it ends here rather
    // than carrying its events over.
    if (scope.attempt->device_id != device) end_attempt(scope);
}

void open_setup_attempt(AnalyticsScope& scope) {
    // Done first so that an attempt left by another device ends here and a new one can open, while
    // an attempt that still fits is kept and not reported as opened twice.
    sync_setup_attempt_device(scope);
    if (scope.attempt) return;
    const std::optional<state::RoutingPolicyDocument> policy = working_policy(scope);
    const std::optional<std::uint64_t> version =
        policy && policy->meta ? policy->meta->config_version : std::nullopt;
    const bool on = analytics_consent(scope).has_value();
    state::SetupAttempt attempt = new_setup_attempt(current_device(scope), on, version, *scope.clock);
    state::save_setup_attempt(scope.root, attempt);
    if (push_when_on(scope, event_strell_setup_opened(attempt, scope.clock->system_now())))
        telemetry::save_analytics_state(scope.state, scope.root);
    scope.attempt = std::move(attempt);
}

void select_setup_path(AnalyticsScope& scope, std::string_view path) {
    if (path != "local" && path != "cloud") return;
    // Choosing the same path again is ignored, but switching from "local" to "cloud" is saved and
    // reported as a new choice.
    if (!scope.attempt || scope.attempt->setup_path == path) return;
    scope.attempt->setup_path = std::string(path);
    state::save_setup_attempt(scope.root, *scope.attempt);
    if (push_when_on(scope, event_device_setup_path_selected(*scope.attempt, path, scope.clock->system_now())))
        telemetry::save_analytics_state(scope.state, scope.root);
}

void leave_setup(AnalyticsScope& scope, bool deferred) {
    if (!scope.attempt) return;
    // The event needs the attempt's id, so it is built before the attempt ends. Leaving without
    // deferring ends the attempt with no event.
    if (deferred && push_when_on(scope, event_device_setup_deferred(*scope.attempt, scope.clock->system_now())))
        telemetry::save_analytics_state(scope.state, scope.root);
    end_attempt(scope);
}

std::optional<std::string> setup_probe_address(const state::DesiredState& working, const state::SetupAttempt& attempt) {
    if (!working.routing_policy) return std::nullopt;
    const state::RoutingPolicyDocument& policy = *working.routing_policy;
    const std::optional<std::uint64_t> version = policy.meta ? policy.meta->config_version : std::nullopt;
    // With a starting version, the policy must be newer than it. An attempt that began with none
    // accepts any policy here, even one without a version.
    if (attempt.config_version_at_start && !newer_than_start(version, attempt.config_version_at_start))
        return std::nullopt;
    const auto* peer = std::get_if<state::DestinationPeer>(&policy.default_destination);
    if (!peer || !peer->endpoint) return std::nullopt;
    // Trailing slashes are cut in a loop, so an endpoint ending in two loses both, and one made
    // only of slashes yields no address.
    std::string address = *peer->endpoint;
    while (!address.empty() && address.back() == '/') address.pop_back();
    if (address.empty()) return std::nullopt;
    return address;
}

// Keeps the id of the last attempt found ready in the analytics state, so a second call for the
// same attempt returns false and its readiness is not reported twice.
bool note_ready_attempt(telemetry::AnalyticsState& state, const std::string& attempt_id) {
    if (state.ready_attempt == attempt_id) return false;
    state.ready_attempt = attempt_id;
    return true;
}

// Needs an attempt already tied to a device. Once ready, the attempt ends whether or not an event
// went in, and is marked as ready even with analytics off. The result says whether the analytics
// state changed, and the caller has to save it.
bool record_destination_kind(AnalyticsScope& scope, const ReadinessInputs& inputs) {
    if (!scope.attempt || !scope.attempt->device_id) return false;
    const std::optional<std::string_view> how = readiness(scope, inputs);
    if (!how) return false;
    const bool changed = note_ready_attempt(scope.state, scope.attempt->id);
    if (changed && analytics_consent(scope)) {
        const std::optional<state::RoutingPolicyDocument> policy = working_policy(scope);
        std::optional<RoutingFacts> facts;
        if (policy) facts = routing_facts(*policy);
        (void)push_when_on(scope, event_device_setup_ready(*scope.attempt, *how, facts, scope.clock->system_now()));
    }
    end_attempt(scope);
    return changed;
}

void note_routing_applied(AnalyticsScope& scope, std::chrono::nanoseconds apply_duration,
                          const ReadinessInputs& inputs) {
    const std::optional<state::RoutingPolicyDocument> policy = working_policy(scope);
    if (!policy) return;
    bool changed = false;
    const std::optional<std::uint64_t> version = policy->meta ? policy->meta->config_version : std::nullopt;
    // The applied version only moves up: after 5, another 5 or a 4 is not reported. It advances
    // with analytics off too, so that version is not reported once analytics comes on.
    if (version && (!scope.state.applied_version || *scope.state.applied_version < *version)) {
        scope.state.applied_version = version;
        changed = true;
        // A negative duration becomes 0 before the cast to unsigned. The division then drops the
        // fraction, so 1,999,999 ns is reported as 1 ms.
        const auto ns = apply_duration.count() < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(apply_duration.count());
        const std::uint64_t ms = ns / 1'000'000;
        if (auto event = event_routing_configuration_applied(*policy, ms, scope.clock->system_now()))
            (void)push_when_on(scope, std::move(*event));
    }
    ReadinessInputs without_peer = inputs;
    // Works on a copy with the peer's answer taken out, so applying a policy cannot by itself make
    // a peer route count as ready.
    without_peer.peer_answered = false;
    // The call stands left of the || because a true `changed` on that side would skip it and leave
    // a ready attempt open.
    changed = record_destination_kind(scope, without_peer) || changed;
    if (changed) telemetry::save_analytics_state(scope.state, scope.root);
}

}  // namespace strell_core::daemon
