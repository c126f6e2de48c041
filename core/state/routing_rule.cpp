/*
 * Maps routing rules between JSON and C++ structs, from the whole rule down to the single values
 * its conditions compare with. Operators and exits are stored as enums and translated through text
 * tables, while Scalar picks its alternative from the JSON node's kind. The Records nest these
 * parts into Rule, whose Codec is what other source files and the functions at the end use.
 */
#include "core/state/routing_rule.hpp"

#include "core/state/routing_codec.hpp"

namespace state = strell_core::state;
namespace json = strell_core::json;
using json::def;
using json::req;

namespace {
// Indexed by ConditionOp, so the order must match the enum: "==" is entry 4, as is Eq. Reading and
// writing both depend on it.
constexpr std::array<std::string_view, 6> kOpTexts{"<", "<=", ">", ">=", "==", "!="};
constexpr std::array<std::string_view, 2> kExitTexts{"leaves", "sticky"};
}  // namespace

template <> struct json::Codec<state::ConditionOp> {
    static state::ConditionOp read(const detail::Src& s) {
        // No fallback index is passed, unlike for the policy source, so an unknown operator has no
        // enumerator to turn into.
        return static_cast<state::ConditionOp>(state::codec::read_name(s, kOpTexts));
    }
    static void write(Writer& w, state::ConditionOp v) { w.string(state::text_of(v)); }
};

template <> struct json::Codec<state::RuleExit> {
    static state::RuleExit read(const detail::Src& s) {
        return static_cast<state::RuleExit>(state::codec::read_name(s, kExitTexts));
    }
    static void write(Writer& w, state::RuleExit v) { w.string(state::text_of(v)); }
};

// The bare value: a boolean, else any number (as the nearest double), else a
// string; nothing else fits.
template <> struct json::Codec<state::Scalar> {
    static state::Scalar read(const detail::Src& s) {
        switch (s.node.kind) {
            case Node::Kind::Bool: return state::Scalar(s.node.boolean);
            // Above 2^53 a double can't hold every integer: 9007199254740993 becomes
            // 9007199254740992, and the two then compare equal.
            case Node::Kind::UInt: return state::Scalar(static_cast<double>(s.node.uint));
            case Node::Kind::Int: return state::Scalar(static_cast<double>(s.node.sint));
            case Node::Kind::Double: return state::Scalar(s.node.real);
            case Node::Kind::String: return state::Scalar(s.node.string);
            // No return follows, so this relies on detail::fail not returning.
            default: detail::fail("data did not match any variant of untagged enum Scalar");
        }
    }
    // Numbers keep a fraction part (30.0); non-finite ones are written as null.
    static void write(Writer& w, const state::Scalar& v) {
        // Scalar derives from std::variant, and the cast hands std::visit the base variant itself.
        std::visit([&](const auto& x) {
            using X = std::remove_cvref_t<decltype(x)>;
            // The type tests are exact, so a bool is never written as a number. A further
            // alternative added to Scalar would fall through to w.string.
            if constexpr (std::is_same_v<X, bool>) w.boolean(x);
            else if constexpr (std::is_same_v<X, double>) w.number(x);
            else w.string(x);
        }, static_cast<const std::variant<bool, double, std::string>&>(v));
    }
};

template <> struct json::Record<state::Condition> {
    static constexpr std::string_view name = "Condition";
    // For example {"signal":"device.cpu_pct","op":">=","value":30} gives Ge and the double 30,
    // which is written back as 30.0.
    static constexpr auto members = std::make_tuple(req("signal", &state::Condition::signal),
                                                    req("op", &state::Condition::op),
                                                    req("value", &state::Condition::value));
};
template <> struct json::Record<state::Group> {
    static constexpr std::string_view name = "Group";
    static constexpr auto members = std::make_tuple(req("all", &state::Group::all));
};
template <> struct json::Record<state::Match> {
    static constexpr std::string_view name = "Match";
    // Together with Group this is an "or" of "and" lists: {"any":[{"all":[a, b]},{"all":[c]}]}
    // holds for a and b, or for c. The key must be there even when its list is empty.
    static constexpr auto members = std::make_tuple(req("any", &state::Match::any));
};
template <> struct json::Record<state::Rule> {
    static constexpr std::string_view name = "Rule";
    // Only `chain` may be missing from the object. In the array form it is the sixth element with
    // the required `exit` after it, so it needs its place there, [] if there are no steps.
    static constexpr auto members = std::make_tuple(
        req("id", &state::Rule::id), req("name", &state::Rule::name), req("match", &state::Rule::match),
        req("hold_minutes", &state::Rule::hold_minutes), req("to", &state::Rule::to),
        def("chain", &state::Rule::chain), req("exit", &state::Rule::exit));
};

namespace strell_core::json {

state::Rule Codec<state::Rule>::read(const detail::Src& s) { return state::codec::read_record<state::Rule>(s); }
void Codec<state::Rule>::write(Writer& w, const state::Rule& v) { state::codec::write_record(w, v); }

}  // namespace strell_core::json

namespace strell_core::state {

// Like the cast when reading, this trusts the value to be a declared enumerator; the index is not
// checked.
std::string_view text_of(ConditionOp op) { return kOpTexts[static_cast<std::size_t>(op)]; }
std::string_view text_of(RuleExit exit) { return kExitTexts[static_cast<std::size_t>(exit)]; }

Expected<Rule, json::ReadError> read_rule(std::string_view text) { return json::read_text<Rule>(text); }
Expected<Rule, json::ReadError> rule_from_value(const boost::json::value& value) {
    return json::read_value<Rule>(value);
}
void write_rule(json::Writer& w, const Rule& rule) { json::write(w, rule); }

}  // namespace strell_core::state
