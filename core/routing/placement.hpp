#pragma once
// Where one inference request goes: the ordered destinations of the override,
// of the first active rule (its `to`, then its chain) or of the default with
// its first backups, without those this computer cannot use (unknown
// provider, no key, no peer address); the gateway's own route while no policy
// is compiled; or a refusal. The breaker and the request body are not looked
// at here; the route executor judges each destination in turn.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/settings/facts.hpp"
#include "core/routing/policy.hpp"
#include "core/routing/providers.hpp"
#include "core/state/routing_destination.hpp"

namespace strell_core::routing {

// This computer's language-model engine on a loopback port.
struct LocalTarget {
    std::uint16_t port = 0;
    friend bool operator==(const LocalTarget&, const LocalTarget&) = default;
};
// Another device's gateway at this base address.
struct PeerTarget {
    std::string endpoint;
    friend bool operator==(const PeerTarget&, const PeerTarget&) = default;
};
struct CloudTarget {
    std::string model;  // may be empty
    std::string api_key;
    const ProviderEntry* provider = nullptr;  // never null in a placement
    friend bool operator==(const CloudTarget&, const CloudTarget&) = default;
};
using RouteTarget = std::variant<LocalTarget, PeerTarget, CloudTarget>;

struct PlacedDestination {
    std::optional<state::Destination> destination;  // none for the gateway's own route
    std::optional<std::string> rule_id;             // the rule whose `to` or chain it came from
    std::optional<std::string> model_override;      // the model to ask for instead of the request's
    RouteTarget target;
    // Index in its candidate list; dropped candidates keep theirs, so there
    // may be gaps. None for the own route and the last-resort local engine.
    std::optional<std::uint8_t> position;
    friend bool operator==(const PlacedDestination&, const PlacedDestination&) = default;
};

struct Refusal {
    std::string message;
    bool temporary = false;  // true: 503 with the message; false: the handler's 403
    friend bool operator==(const Refusal&, const Refusal&) = default;
};

// Never an empty list.
using Placement = std::variant<std::vector<PlacedDestination>, Refusal>;

struct RouteCandidate {
    state::Destination destination;
    std::optional<std::string> model_override;
    friend bool operator==(const RouteCandidate&, const RouteCandidate&) = default;
};

struct CandidatePlan {
    std::vector<RouteCandidate> candidates;
    std::optional<std::string> rule_id;  // set when the plan comes from a rule
};

// The gateway's own routing settings, rebuilt when keys or the own route change.
struct GatewayRouting {
    std::optional<std::string> api_key;     // for a "cloud" own route
    std::optional<std::string> peer_route;  // TARNWICK_PEER_ROUTE when set; wins over `route`
    state::Route route;
    std::map<std::string, std::string> provider_keys;  // key id to key, from Control
    std::uint16_t local_port = facts::kDefaultLlmBackendPort;
    bool env_keys_allowed = false;  // a key destination may use the provider's key variable
    // The providers' key variables that are set, by variable, as read when
    // these settings were made; none: read per request.
    std::optional<std::map<std::string, std::string, std::less<>>> env_keys;
};

inline constexpr std::string_view kUnknownProviderRefusal = "unknown cloud provider";
inline constexpr std::string_view kNoApiKeyRefusal = "cloud route set but no API key is configured";
inline constexpr std::string_view kNothingUsableRefusal =
    "none of the destinations in this computer's route can be used right now";

// Updates the rule states with `signals` and places the request (see the
// header comment). Locks `shared` for the whole call.
Placement route_placement(const GatewayRouting& settings, SharedCompiledRoute& shared, const Signals& signals,
                          SteadyTime now);

// The first candidate list: the override, else the first active rule's `to`
// and chain (with its id), else the default with its backups. Nothing without
// a document.
std::optional<CandidatePlan> route_plan_candidates(const CompiledRoute& compiled, SteadyTime now);

// The default followed by those of the first kBackupsTried backups whose
// model is not empty. Nothing without a document.
std::optional<std::vector<RouteCandidate>> default_candidates(const CompiledRoute& compiled);

// The candidates this computer can use, each at its index in `candidates`.
std::vector<PlacedDestination> place_candidates(const std::vector<RouteCandidate>& candidates,
                                                const GatewayRouting& settings,
                                                const std::optional<std::string>& rule_id);
std::optional<PlacedDestination> place_candidate(const RouteCandidate& candidate, const GatewayRouting& settings,
                                                 const std::optional<std::string>& rule_id, std::size_t position);

Placement own_route_placement(const GatewayRouting& settings);
std::variant<RouteTarget, Refusal> own_route_target(const GatewayRouting& settings);

// A compiled document whose policy_id is exactly "personal_default".
bool is_personal_policy(const CompiledRoute& compiled);

}  // namespace strell_core::routing
