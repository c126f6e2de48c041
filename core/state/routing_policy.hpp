#pragma once
// The organisation's routing policy as the agent receives it from Control,
// keeps it in the desired state and writes it back, and the record of a
// policy the agent refused.
//
// Reading checks shapes only (JSON types, required members, repeated members,
// the array form's length). What the policy means (duplicate rule ids, empty
// condition groups, how many backups are tried) is judged by the routing
// subsystem when it compiles the document.
//
// Embedding: json::opt("routing_policy", &X::routing_policy) with a
// std::optional<RoutingPolicyDocument> reads null as none; json::Codec of
// RoutingPolicyDocument and RoutingRefusal are declared below.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.hpp"
#include "core/state/routing_destination.hpp"
#include "core/state/routing_rule.hpp"

namespace strell_core::state {

// Control's label for where the policy comes from. Any string other than the
// first three reads as Other (the string itself is not kept).
enum class PolicySource : std::uint8_t { Pinned, Selector, OrgDefault, Other };

// "pinned", "selector", "org_default" or "other".
std::string_view text_of(PolicySource source);

// The ids the policy refers to.
struct Refs {
    std::vector<std::string> key_ids;
    std::vector<std::string> peer_device_ids;
    friend bool operator==(const Refs&, const Refs&) = default;
};

// Identifiers of the change at Control that produced this revision; carried
// into reports by other subsystems.
struct RoutingMeta {
    std::optional<std::uint64_t> config_version;
    std::optional<std::string> operation_id;
    std::optional<std::string> routing_attempt_id;
    std::optional<std::string> workflow_attempt_id;
    friend bool operator==(const RoutingMeta&, const RoutingMeta&) = default;
};

// JSON members in order: policy_id, policy_source, revision, override, rules,
// default, default_backups, refs, meta.
struct RoutingPolicyDocument {
    std::string policy_id;
    PolicySource policy_source = PolicySource::Other;
    std::string revision;                           // a text, never a number
    std::optional<Destination> override;            // JSON `override`
    std::vector<Rule> rules;                        // in their given order
    Destination default_destination;                // JSON `default`
    std::vector<BackupDestination> default_backups; // all kept; routing tries the first few
    Refs refs;
    std::optional<RoutingMeta> meta;
    friend bool operator==(const RoutingPolicyDocument&, const RoutingPolicyDocument&) = default;
};

// A routing policy from Control that the agent refused.
struct RoutingRefusal {
    std::optional<std::string> revision;  // written as null when none
    std::string reason;                   // "invalid routing_policy: {}"
    friend bool operator==(const RoutingRefusal&, const RoutingRefusal&) = default;
};

// One document from JSON text, in the object form or the array form.
Expected<RoutingPolicyDocument, json::ReadError> read_routing_policy(std::string_view text);
// The `routing_policy` member of an agent configuration: an object or an
// array; any other value is refused as "struct RoutingPolicyDocument".
Expected<RoutingPolicyDocument, json::ReadError> routing_policy_from_value(boost::json::value value);
// One object in the writer's layout: `override` as null when none, `rules`
// and `refs` always, `default_backups` only when not empty, `meta` only when
// present.
void write_routing_policy(json::Writer& w, const RoutingPolicyDocument& document);

}  // namespace strell_core::state

namespace strell_core::json {
template <> struct Codec<state::RoutingPolicyDocument> {
    static state::RoutingPolicyDocument read(const detail::Src& s);
    static void write(Writer& w, const state::RoutingPolicyDocument& v);
};
template <> struct Codec<state::RoutingRefusal> {
    static state::RoutingRefusal read(const detail::Src& s);
    static void write(Writer& w, const state::RoutingRefusal& v);
};
}  // namespace strell_core::json
