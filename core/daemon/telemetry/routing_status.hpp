#pragma once
// The routing side of each telemetry tick: the rule holds moved on with the
// new metric map, the rule status (which rule applies and which signal makes
// it apply), the destinations that keep failing, the backups this device
// names but does not have, the routing status report built from them, and
// the route preview (where a request would go now, without sending one).
//
// The rule holds live in the compiled route; callers hold its mutex around
// update_rule_holds and routing_rule_status, and route_preview takes it
// itself while it asks for the plan.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/daemon/telemetry/metrics.hpp"
#include "core/daemon/status/routing_report.hpp"
#include "core/routing/placement.hpp"
#include "core/routing/policy.hpp"
#include "core/runtime/watch.hpp"
#include "core/serve/breaker.hpp"
#include "core/serve/forward/peer_trouble.hpp"
#include "core/state/desired.hpp"

namespace strell_core::daemon {

struct TrippingMetric {
    std::string signal;
    state::Scalar value;
    friend bool operator==(const TrippingMetric&, const TrippingMetric&) = default;
};

struct RuleStatus {
    std::string policy_id;
    std::string revision;
    bool override_active = false;
    std::optional<std::string> active_rule_id;
    std::optional<TrippingMetric> tripping;
    friend bool operator==(const RuleStatus&, const RuleStatus&) = default;
};

// Moves the rule holds on to `now` with the metric map; nothing while no
// policy is compiled.
void update_rule_holds(routing::CompiledRoute& compiled, SteadyTime now, const MetricMap& metrics);

// The policy, whether its override is in force, and the first active rule
// with the first condition of its first group that holds now. Nothing while
// no policy is compiled.
std::optional<RuleStatus> routing_rule_status(const routing::CompiledRoute& compiled, SteadyTime now,
                                              const MetricMap& metrics);

// The snapshot's records that can be described, in its order, with the
// first failure as wall-clock Unix seconds (none before 1970).
std::vector<status::FailingDestination> collect_failing_destinations(
    const std::vector<serve::BreakerFailingRecord>& records, SteadyTime now,
    std::chrono::system_clock::time_point wall_now);

// The pipeline ids the first backups name on this device that the desired
// state has no installed pipeline for; each once, in policy order.
std::vector<std::string> find_missing_backups(const state::DesiredState& desired);

status::RoutingStatusReport build_routing_status_report(const RuleStatus& rule_status,
                                                        std::optional<std::string> last_placement,
                                                        std::vector<status::FailingDestination> failing,
                                                        std::vector<std::string> missing_backups);

// The status's name for a peer's trouble mark; none for no mark.
std::optional<status::PeerTrouble> trouble_shown(serve::PeerTrouble mark);

// ---- route preview ----

enum class PreviewState : std::uint8_t {
    None,           // no plan (no compiled policy): readers act as if there were no preview
    NoDestination,  // a plan, but nothing in it can serve now
    First,          // `first` would serve
};

// Step marks, one per plan position.
inline constexpr std::uint8_t kStepServes = 0;
inline constexpr std::uint8_t kStepReady = 1;     // usable after the one that serves
inline constexpr std::uint8_t kStepSkipped = 2;   // breaker open, or the engine cannot run
inline constexpr std::uint8_t kStepUnknown = 3;   // not evaluated or filtered out

struct RoutePreview {
    PreviewState state = PreviewState::None;
    std::optional<routing::PlacedDestination> first;
    std::vector<std::uint8_t> step_marks;
    // Per plan position: a peer's trouble mark, 255 elsewhere.
    std::vector<std::uint8_t> model_marks;
    std::optional<std::size_t> first_position;
    bool from_rule = false;  // the plan came from an active rule
    friend bool operator==(const RoutePreview&, const RoutePreview&) = default;
};

struct PreviewInputs {
    const routing::GatewayRouting& settings;  // decides which destinations are usable
    const serve::Breaker& breaker;
    bool local_engine = true;         // false: local-engine candidates are left out
    bool engine_port_problem = false;  // the local engine cannot take its port
};

RoutePreview route_preview(routing::SharedCompiledRoute& shared, const PreviewInputs& inputs, SteadyTime now);

}  // namespace strell_core::daemon
