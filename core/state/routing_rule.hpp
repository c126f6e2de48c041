#pragma once
// A routing policy's rules: when the device's signals meet a condition set
// (`match`) for `hold_minutes`, requests go to `to` and then along `chain`;
// `exit` says how the rule stops. These records only carry the rules; the
// routing subsystem evaluates and applies them.

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/record.hpp"
#include "core/state/routing_destination.hpp"

namespace strell_core::state {

// A condition's right-hand value: a boolean, a number or a text, written as
// the bare JSON value. Equal only when both hold the same alternative and
// value (numbers compare as doubles, so 30 and 30.0 in JSON are equal).
struct Scalar : std::variant<bool, double, std::string> {
    using variant::variant;
    friend bool operator==(const Scalar& a, const Scalar& b) {
        return static_cast<const variant&>(a) == static_cast<const variant&>(b);
    }
};

// The signal's current value stands on the left, the condition's on the right.
enum class ConditionOp : std::uint8_t {
    Lt,  // "<"
    Le,  // "<="
    Gt,  // ">"
    Ge,  // ">="
    Eq,  // "=="
    Ne,  // "!="
};

enum class RuleExit : std::uint8_t {
    Leaves,  // "leaves": in effect only while the match holds
    Sticky,  // "sticky": stays in effect once taken
};

// Their JSON texts.
std::string_view text_of(ConditionOp op);
std::string_view text_of(RuleExit exit);

struct Condition {
    std::string signal;  // free text, e.g. "device.cpu_pct"; not checked here
    ConditionOp op = ConditionOp::Lt;
    Scalar value;
    friend bool operator==(const Condition&, const Condition&) = default;
};

// Holds when every condition holds.
struct Group {
    std::vector<Condition> all;
    friend bool operator==(const Group&, const Group&) = default;
};

// Holds when any group holds. Empty lists are accepted here; the routing
// subsystem refuses them when it applies a policy.
struct Match {
    std::vector<Group> any;
    friend bool operator==(const Match&, const Match&) = default;
};

struct Rule {
    std::string id;
    std::string name;
    Match match;
    std::uint32_t hold_minutes = 0;
    Destination to;
    std::vector<ChainDestination> chain;  // absent in JSON: empty
    RuleExit exit = RuleExit::Leaves;
    // Member by member; the routing subsystem carries a rule's state over only
    // to an equal rule with the same id.
    friend bool operator==(const Rule&, const Rule&) = default;
};

Expected<Rule, json::ReadError> read_rule(std::string_view text);
Expected<Rule, json::ReadError> rule_from_value(const boost::json::value& value);
// Every member, always, in declaration order (`chain` as [] when empty).
void write_rule(json::Writer& w, const Rule& rule);

}  // namespace strell_core::state

namespace strell_core::json {
template <> struct Codec<state::Rule> {
    static state::Rule read(const detail::Src& s);
    static void write(Writer& w, const state::Rule& v);
};
}  // namespace strell_core::json
