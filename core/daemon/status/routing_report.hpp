#pragma once
// How the organisation's routing policy stands on this device: the compiled
// policy and revision, the rule that applies and the signal that makes it
// apply, the latest placement, the destinations that keep failing and the
// backups this device names but does not serve. Built at each telemetry
// tick; copied into each status snapshot.

#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/daemon/status/debug.hpp"
#include "core/json/record.hpp"
#include "core/routing/policy.hpp"
#include "core/state/routing_destination.hpp"
#include "core/state/routing_policy.hpp"

namespace strell_core::daemon::status {

using state::RoutingRefusal;

// Why the gateway's last attempt to reach a peer failed.
enum class PeerTrouble : std::uint8_t { Refused, Blocked, Silent };

struct TrippingSignal {
    std::string signal;
    boost::json::value value;  // a boolean, number or text; null for a number that is not finite
    friend bool operator==(const TrippingSignal&, const TrippingSignal&) = default;
};

struct FailingDestination {
    boost::json::value destination;  // as described_destination gives it
    std::optional<std::string> rule_id;
    std::string failure_class;
    std::optional<std::uint64_t> since;  // first failure, whole seconds since 1970
    friend bool operator==(const FailingDestination&, const FailingDestination&) = default;
};

struct RoutingStatusReport {
    std::string policy_id;
    std::string revision;
    bool override_active = false;
    std::optional<std::string> active_rule_id;
    std::optional<TrippingSignal> tripping;
    std::optional<std::string> last_placement;
    std::vector<FailingDestination> failing_destinations;  // oldest failure first
    std::vector<std::string> missing_backups;
    friend bool operator==(const RoutingStatusReport&, const RoutingStatusReport&) = default;
};

// How many backups of the default route count.
inline constexpr std::size_t kRouteBackupsTried = routing::kBackupsTried;

// The pipeline ids that the first kRouteBackupsTried backups name on this
// device (with a non-empty model) and that `serves` says no pipeline serves;
// each once, in policy order.
std::vector<std::string> missing_backups(const std::vector<state::BackupDestination>& backups,
                                         const std::function<bool(std::string_view pipeline_id)>& serves);

}  // namespace strell_core::daemon::status

namespace strell_core::json {

template <>
struct Names<daemon::status::PeerTrouble> {
    static constexpr std::string_view name = "PeerTrouble";
    static constexpr std::array<std::string_view, 3> names{"refused", "blocked", "silent"};
};

template <>
struct Record<daemon::status::TrippingSignal> {
    using T = daemon::status::TrippingSignal;
    static constexpr std::string_view name = "TrippingSignal";
    static constexpr auto members = std::make_tuple(req("signal", &T::signal), req("value", &T::value));
};

template <>
struct Record<daemon::status::FailingDestination> {
    using T = daemon::status::FailingDestination;
    static constexpr std::string_view name = "FailingDestination";
    static constexpr auto members = std::make_tuple(req("destination", &T::destination), opt("rule_id", &T::rule_id),
                                                    req("failure_class", &T::failure_class),
                                                    opt("since", &T::since).omit_none());
};

template <>
struct Record<daemon::status::RoutingStatusReport> {
    using T = daemon::status::RoutingStatusReport;
    static constexpr std::string_view name = "RoutingStatusReport";
    static constexpr auto members = std::make_tuple(
        req("policy_id", &T::policy_id), req("revision", &T::revision), req("override_active", &T::override_active),
        opt("active_rule_id", &T::active_rule_id), opt("tripping", &T::tripping),
        opt("last_placement", &T::last_placement), def("failing_destinations", &T::failing_destinations).omit_empty(),
        def("missing_backups", &T::missing_backups).omit_empty());
};

}  // namespace strell_core::json
