/*
 * Each builder returns a complete value from short arguments, so a test states only what matters
 * to it. Destinations, backups and conditions feed into rule, and those feed into policy, which
 * yields the finished document. The builders keep no state and check nothing, so a test can also
 * build a destination that can't be used, such as a peer without an address.
 */
#pragma once
// Builders for routing policies and signals used across the routing tests.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/routing/placement.hpp"
#include "core/routing/policy.hpp"
#include "core/state/routing_policy.hpp"

namespace routing_test {

namespace st = strell_core::state;
namespace rt = strell_core::routing;
using namespace std::chrono_literals;

inline st::Destination device() { return st::DestinationDevice{}; }
inline st::Destination key(std::string key_id, std::string provider, std::string model) {
    return st::DestinationKey{std::move(key_id), std::move(provider), std::move(model)};
}
// An endpoint of nullopt stands for a peer whose address isn't known; tests use it for a
// destination that can't be reached.
inline st::Destination peer(std::string device_id, std::string model, std::optional<std::string> endpoint) {
    return st::DestinationPeer{std::move(device_id), std::move(model), std::move(endpoint)};
}

// The context size is optional, so a test can tell a backup that states its limit from one that
// doesn't.
inline st::BackupDestination backup_key(std::string key_id, std::string provider, std::string model,
                                        std::optional<std::uint32_t> context = std::nullopt) {
    return st::BackupKey{std::move(key_id), std::move(provider), std::move(model), context};
}
inline st::BackupDestination backup_peer(std::string device_id, std::string model,
                                         std::optional<std::string> endpoint,
                                         std::optional<std::uint32_t> context = std::nullopt) {
    return st::BackupPeer{std::move(device_id), std::move(model), std::move(endpoint), context};
}
inline st::BackupDestination backup_device(std::optional<std::string> pipeline_id, std::string model,
                                           std::optional<std::uint32_t> context = std::nullopt) {
    return st::BackupDevice{std::move(pipeline_id), std::move(model), context};
}

// The signal name is a plain string that nothing checks here, so a misspelt one still compiles and
// builds a condition.
inline st::Condition cond(std::string signal, st::ConditionOp op, st::Scalar value) {
    return st::Condition{std::move(signal), op, std::move(value)};
}

// A rule whose match is one group of the given conditions.
inline st::Rule rule(std::string id, std::vector<st::Condition> all, std::uint32_t hold_minutes, st::Destination to,
                     st::RuleExit exit = st::RuleExit::Leaves, std::vector<st::ChainDestination> chain = {}) {
    st::Rule r;
    r.id = id;
    // The name is derived from the id, so "r" becomes "rule r". The id was copied above and not
    // moved, because it is still needed here.
    r.name = "rule " + id;
    // The conditions form a single group. A test that needs alternatives must add further groups
    // to match.any itself.
    r.match.any.push_back(st::Group{std::move(all)});
    r.hold_minutes = hold_minutes;
    r.to = std::move(to);
    r.chain = std::move(chain);
    r.exit = exit;
    return r;
}

inline st::RoutingPolicyDocument policy(st::Destination default_destination,
                                        std::vector<st::BackupDestination> backups = {},
                                        std::vector<st::Rule> rules = {},
                                        std::optional<st::Destination> override_destination = std::nullopt,
                                        std::string policy_id = "org-policy") {
    st::RoutingPolicyDocument d;
    d.policy_id = std::move(policy_id);
    // The revision is the same for every document built here. A test about a changed policy must
    // set another one on the result.
    d.revision = "r1";
    d.default_destination = std::move(default_destination);
    d.default_backups = std::move(backups);
    d.rules = std::move(rules);
    // An override left at nullopt means that the default destination and the rules decide.
    d.override = std::move(override_destination);
    return d;
}

// The list holds pairs with a const key, the element type of the standard maps, so a test can
// write its signals as plain braced pairs.
inline rt::Signals signals(std::initializer_list<std::pair<const std::string, st::Scalar>> entries) {
    return rt::Signals(entries);
}

// A fixed starting instant for virtual timelines.
inline rt::SteadyTime t0() { return rt::SteadyTime(std::chrono::hours(1000)); }

}  // namespace routing_test
