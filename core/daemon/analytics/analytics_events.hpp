#pragma once
// The catalogue of the agent's own analytics events: the set-up events, the
// coding-app change events and the routing event, each built with its
// properties in their written order. A builder answers nothing when a value
// lies outside its set; none of them queues.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/connect/app_change.hpp"
#include "core/state/routing_policy.hpp"
#include "core/state/setup_attempt.hpp"
#include "core/telemetry/analytics.hpp"

namespace strell_core::daemon {

// The operating system family the set-up events report.
inline constexpr std::string_view kOsFamily = "linux";
// Only the first backups count: routing tries no more.
inline constexpr std::size_t kBackupsCounted = 5;

using SystemTime = std::chrono::system_clock::time_point;

// What the routing events report of a policy.
struct RoutingFacts {
    std::optional<std::uint64_t> config_version;
    std::string primary_type;  // "local", "cloud" or "peer"
    std::uint64_t backup_count = 0;
    bool has_local_backup = false;
    bool has_peer_backup = false;
    std::optional<std::string> operation_id;
    std::optional<std::string> routing_attempt_id;
    std::optional<std::string> workflow_attempt_id;
};
RoutingFacts routing_facts(const state::RoutingPolicyDocument& policy);

// The reported error category: one of the six known texts, else "unknown_sanitised".
std::string_view error_category_name(std::string_view category);

telemetry::AnalyticsEnvelope event_strell_setup_opened(const state::SetupAttempt& attempt, SystemTime at);
telemetry::AnalyticsEnvelope event_device_setup_path_selected(const state::SetupAttempt& attempt,
                                                              std::string_view setup_path, SystemTime at);
telemetry::AnalyticsEnvelope event_device_setup_deferred(const state::SetupAttempt& attempt, SystemTime at);
// `routing` only when the policy exists with a config version.
telemetry::AnalyticsEnvelope event_device_setup_ready(const state::SetupAttempt& attempt, std::string_view setup_path,
                                                      const std::optional<RoutingFacts>& routing, SystemTime at);
// A requested or resolved step of a coding-app change, dated by its `at`.
std::optional<telemetry::AnalyticsEnvelope> event_connected_app_change(const connect::AppChange& change);
// None without a config version.
std::optional<telemetry::AnalyticsEnvelope> event_routing_configuration_applied(
    const state::RoutingPolicyDocument& policy, std::uint64_t apply_duration_ms, SystemTime at);

}  // namespace strell_core::daemon
