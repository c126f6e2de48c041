#pragma once
// The compiled routing policy: the document last accepted from Control, the
// running state of each of its rules and the serving aliases its device
// destinations name. Compilation checks a new document and keeps the state of
// rules that did not change; the rule evaluator moves the states on with the
// device's signals (at every telemetry tick and at every placement).
//
// One CompiledRoute lives per agent inside a SharedCompiledRoute; every user
// (the routing step, placement, the telemetry tick) holds its mutex for one
// synchronous call only, never across a wait.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/error.hpp"
#include "core/state/routing_policy.hpp"

namespace strell_core::routing {

using SteadyTime = std::chrono::steady_clock::time_point;

// The device's current signals by name ("device.cpu_pct", "device.power", ...).
using Signals = std::unordered_map<std::string, state::Scalar>;

// How many of the default's backups placement tries.
inline constexpr std::size_t kBackupsTried = 5;

inline constexpr std::string_view kPeerRouteVar = "TARNWICK_PEER_ROUTE";
inline constexpr std::string_view kPersonalPolicyId = "personal_default";

struct RuleState {
    std::optional<SteadyTime> since;  // when the match last began to hold; none while it does not
    bool latched = false;             // a sticky rule has held for its hold time; never cleared
    friend bool operator==(const RuleState&, const RuleState&) = default;
};

struct CompiledRoute {
    std::optional<state::RoutingPolicyDocument> document;
    std::map<std::string, RuleState> rule_states;  // by rule id
    // Pipeline id to the alias the local engine serves it under, for the
    // policy's device backups. Rebuilt by the routing step, never by compiling.
    std::map<std::string, std::string> pipeline_aliases;
};

struct SharedCompiledRoute {
    std::mutex mutex;
    CompiledRoute route;
};

// Checks `document` and puts it in place of the compiled one, carrying over
// the states of unchanged rules. On failure (the validation message as a bare
// CoreError) `compiled` is untouched. The caller holds the mutex.
Result<void> compile_routing_policy(CompiledRoute& compiled, state::RoutingPolicyDocument document);

// The first problem, in rule order: a repeated rule id or an empty condition
// group. Nothing else is judged here.
Result<void> validate_routing_policy(const state::RoutingPolicyDocument& document);

// The states to keep for `rules`: an entry is kept for a rule whose first
// namesake in the old document is equal in every member. Empty without an old
// document.
std::map<std::string, RuleState> carry_over_rule_states(const std::vector<state::Rule>& rules,
                                                        const CompiledRoute& old);


// TARNWICK_PEER_ROUTE exactly as set, when set, valid text and not empty.
std::optional<std::string> peer_route_override();

struct HostPort {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const HostPort&, const HostPort&) = default;
};

struct DestinationAddress {
    std::string scheme;  // lower case
    HostPort at;
    friend bool operator==(const DestinationAddress&, const DestinationAddress&) = default;
};

// Where the cloud provider a breaker key names is reached: keys starting
// "cloud:" give the provider id up to the next ":", other keys are read as
// JSON with the provider in dest.provider; the provider's base address gives
// the scheme, host and port (the scheme's own when it names none). Nothing
// for unknown providers and keys of other forms.
std::optional<DestinationAddress> destination_address(std::string_view text);
// The host and port of that address.
std::optional<HostPort> parse_destination_ref(std::string_view text);

// ---- rule evaluation ----

// A missing signal makes every condition false ("!=" too). Ordering needs two
// numbers; "==" needs the same kind and value; "!=" is its negation.
bool condition_holds(const state::Condition& condition, const Signals& signals);
// Some group of the match has every one of its conditions holding (an empty
// group never holds).
bool match_holds(const state::Match& match, const Signals& signals);

// Moves every rule's state on to `now`: a holding match starts `since` (and
// latches a sticky rule once held for its hold time); a lapsed one clears it.
// Nothing without a document.
void update_rule_states(CompiledRoute& compiled, SteadyTime now, const Signals& signals);

// Whole seconds from `since` to `now`; 0 when `since` lies ahead.
std::uint64_t whole_seconds_since(SteadyTime since, SteadyTime now);

// Whether the rule sends requests now: a latched sticky rule, or one whose
// match has held for at least its hold time.
bool rule_is_active(const CompiledRoute& compiled, const state::Rule& rule, SteadyTime now);

}  // namespace strell_core::routing
