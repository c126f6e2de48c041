#pragma once
// The route view of the status record: the destinations this device's
// requests try, in order, each with its live state; whether an override fixes
// the route or rules may bypass it; the destination a rule sends requests to
// now; and the routing policy the agent refused.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/daemon/status/debug.hpp"
#include "core/daemon/status/routing_report.hpp"
#include "core/json/record.hpp"
#include "core/state/routing_destination.hpp"
#include "core/state/routing_policy.hpp"

namespace strell_core::daemon::status {

enum class DestinationState : std::uint8_t { InUse, Ready, Failing, Unavailable };

struct RouteStep {
    std::string kind;  // "local", "cloud" or "peer"
    std::optional<std::string> model;
    std::optional<std::string> provider;     // cloud: display name, else the provider id
    std::optional<std::string> pipeline_id;  // local backups that name one
    std::optional<DestinationState> now;
    std::optional<PeerTrouble> trouble;
    std::optional<std::string> endpoint;  // peer: its address as the route gives it
    friend bool operator==(const RouteStep&, const RouteStep&) = default;
};

struct RouteView {
    std::optional<std::string> revision;
    std::vector<RouteStep> steps;
    bool rules = false;
    bool fixed = false;
    std::optional<RoutingRefusal> refused;
    std::optional<RouteStep> by_rule;
    friend bool operator==(const RouteView&, const RouteView&) = default;
};

// What the steps need to know about this device and the provider table.
struct RouteNames {
    // The serving alias of the one pipeline set to serve and being served;
    // none when there is none or there are several.
    std::optional<std::string> served_alias;
    // The name the routing policy serves this device's pipeline with that id
    // under (its routed alias); none when the policy routes it under none.
    std::function<std::optional<std::string>(std::string_view pipeline_id)> pipeline_alias;
    // The provider table's display name for a provider id; none when unknown.
    std::function<std::optional<std::string>(std::string_view provider_id)> provider_name;
};

// The live state of the route, computed at each telemetry tick: one state
// (and peer trouble) per position of the route the requests take now.
struct LiveRouteState {
    std::vector<DestinationState> states;
    std::vector<std::optional<PeerTrouble>> troubles;
    bool from_rule = false;                    // the destinations came from a rule applying now
    std::optional<state::Destination> in_use;  // the destination requests go to now
    friend bool operator==(const LiveRouteState&, const LiveRouteState&) = default;
};

RouteStep cloud_route_step(std::string_view provider_id, std::string model, const RouteNames& names);
RouteStep peer_route_step(std::optional<std::string> model, std::optional<std::string> endpoint);
// A step for a policy's default, override or rule destination.
RouteStep route_step_for_destination(const state::Destination& destination, const RouteNames& names);
// The steps for the first kRouteBackupsTried backups, without those whose
// model name is empty (later backups do not move up in their place).
std::vector<RouteStep> backup_route_steps(const std::vector<state::BackupDestination>& backups,
                                          const RouteNames& names);

// The view: from the policy when there is one, else from the personal route;
// none for a local personal route without a refused policy. The live state,
// when given, adds `now` and `trouble` to the steps or, while a rule
// applies, the `by_rule` step.
std::optional<RouteView> build_route_view(const std::optional<state::RoutingPolicyDocument>& policy,
                                          const state::Route& personal_route,
                                          const std::optional<RoutingRefusal>& refused,
                                          const std::optional<LiveRouteState>& live, const RouteNames& names);

}  // namespace strell_core::daemon::status

namespace strell_core::json {

template <>
struct Names<daemon::status::DestinationState> {
    static constexpr std::string_view name = "DestinationState";
    static constexpr std::array<std::string_view, 4> names{"in_use", "ready", "failing", "unavailable"};
};

template <>
struct Record<daemon::status::RouteStep> {
    using T = daemon::status::RouteStep;
    static constexpr std::string_view name = "RouteStep";
    static constexpr auto members = std::make_tuple(
        req("kind", &T::kind), opt("model", &T::model).omit_none(), opt("provider", &T::provider).omit_none(),
        opt("pipeline_id", &T::pipeline_id).omit_none(), opt("now", &T::now).omit_none(),
        opt("trouble", &T::trouble).omit_none(), opt("endpoint", &T::endpoint).omit_none());
};

template <>
struct Record<daemon::status::RouteView> {
    using T = daemon::status::RouteView;
    static constexpr std::string_view name = "RouteView";
    static constexpr auto members = std::make_tuple(
        opt("revision", &T::revision).omit_none(), req("steps", &T::steps), def("rules", &T::rules).omit_false(),
        def("fixed", &T::fixed).omit_false(), opt("refused", &T::refused).omit_none(),
        opt("by_rule", &T::by_rule).omit_none());
};

}  // namespace strell_core::json
