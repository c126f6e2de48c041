#pragma once
// The models this device offers to coding tools, the connect prompt and the
// command line, and where a request for each would go: one entry per serving
// local language model, or one "route" entry standing for the routed model
// when requests go elsewhere. Also the gateway's two small lookups: a model
// list entry by id, and the context size the local engine serves a model with.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/routing/placement.hpp"
#include "core/state/desired.hpp"

namespace strell_core::routing {

inline constexpr std::string_view kRouteEntryName = "route";
// The largest context offered for the "route" entry.
inline constexpr std::uint32_t kRouteContextCap = 131072;

struct ServedHere {
    friend bool operator==(const ServedHere&, const ServedHere&) = default;
};
struct ServedByPeer {
    friend bool operator==(const ServedByPeer&, const ServedByPeer&) = default;
};
// The policy's rules decide per request.
struct ServedByRules {
    friend bool operator==(const ServedByRules&, const ServedByRules&) = default;
};
struct ServedNamed {
    std::string name;  // a cloud model, "{} on a peer", or a local model's display name
    friend bool operator==(const ServedNamed&, const ServedNamed&) = default;
};
using ServedBy = std::variant<ServedHere, ServedByPeer, ServedByRules, ServedNamed>;

struct OfferedModel {
    std::string name;  // the serving alias, or "route"
    std::optional<std::string> label;
    ServedBy served_by;
    std::optional<std::uint32_t> context;
    bool is_route = false;
    // Whether the model calls tools; none until its engine has said.
    std::optional<bool> tools;
    friend bool operator==(const OfferedModel&, const OfferedModel&) = default;
};

// What the offered models read of one local model as the agent shows it (its
// status view carries the same facts).
struct LocalModelFacts {
    std::string pipeline_id;
    bool serving = false;
    std::optional<std::string> alias;
    std::optional<std::string> display_name;
    std::optional<std::uint32_t> context;
    std::optional<bool> tools;
};

struct RemoteModel {
    std::string model;
    bool on_peer = false;
    bool by_rules = false;
    friend bool operator==(const RemoteModel&, const RemoteModel&) = default;
};

// "{} on a peer".
std::string on_a_peer(std::string_view model);

// Where the device's requests go, from the desired state alone.
ServedBy route_label(const state::DesiredState& desired);

std::vector<OfferedModel> offered_model_entries(const std::vector<LocalModelFacts>& models,
                                                const state::DesiredState& desired);
std::vector<OfferedModel> local_model_entries(const std::vector<LocalModelFacts>& models,
                                              const state::DesiredState& desired);
std::optional<OfferedModel> local_model_entry(const LocalModelFacts& model,
                                              const state::DesiredState& desired, const ServedBy& label);
std::optional<RemoteModel> routed_remote_model(const state::Route& route,
                                               const std::optional<state::RoutingPolicyDocument>& policy);
std::optional<RemoteModel> backup_remote_model(const std::optional<state::RoutingPolicyDocument>& policy);

// Relabels the entries by where requests go now (`first`: the current first
// placed destination; nothing leaves the list as it is).
void label_by_placement(std::vector<OfferedModel>& entries, const std::vector<LocalModelFacts>& models,
                        const state::DesiredState& desired, const PlacedDestination* first);

// The first object of `list` whose `id` member is a string equal to `id`.
const boost::json::value* model_by_id(const std::vector<boost::json::value>& list, std::string_view id);

}  // namespace strell_core::routing
