/*
 * Builds the error messages that JSON readings throw and decides which text offset goes with them.
 * Codecs call in with the node they refused and what they wanted, and the finished message leaves
 * as a ReadFail. An offset is attached only for a located source; place_after lets an enclosing
 * value supply one that is still empty as the exception climbs.
 */
#include "core/json/record.hpp"

namespace strell_core::json::detail {

void fail(std::string message) { throw ReadFail{std::move(message), std::nullopt}; }

void fail_at(std::string message, const Src& s, std::uint32_t offset) {
    // An unlocated offset must not be kept: it would stop place_after from setting the outer place
    // that does mean something.
    if (s.located) throw ReadFail{std::move(message), offset};
    throw ReadFail{std::move(message), std::nullopt};
}

std::string describe(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null: return "null";
        case Node::Kind::Bool: return n.boolean ? "boolean `true`" : "boolean `false`";
        case Node::Kind::UInt: return "integer `" + std::to_string(n.uint) + "`";
        case Node::Kind::Int: return "integer `" + std::to_string(n.sint) + "`";
        case Node::Kind::Double: return "floating point `" + display_double(n.real) + "`";
        case Node::Kind::String: {
            std::string out = "string ";
            // Escaped as JSON, so a line break in the input shows as \n in the message.
            append_quoted(out, n.string);
            return out;
        }
        case Node::Kind::Array: return "sequence";
        case Node::Kind::Object: return "map";
    }
    return "value";
}

static std::uint32_t type_error_offset(const Node& n) {
    bool container = n.kind == Node::Kind::Array || n.kind == Node::Kind::Object;
    return container ? n.start : n.end;
}

void invalid_type(const Src& s, std::string_view expected) {
    fail_at("invalid type: " + describe(s.node) + ", expected " + std::string(expected), s, type_error_offset(s.node));
}

void invalid_value(const Src& s, std::string_view expected) {
    fail_at("invalid value: " + describe(s.node) + ", expected " + std::string(expected), s, type_error_offset(s.node));
}

// One name gives `a`, two give `a` or `b`, three give one of `a`, `b`, `c`. Callers handle an
// empty list themselves.
std::string expected_list(std::span<const std::string_view> names) {
    auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
    if (names.size() == 1) return quoted(names[0]);
    if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += quoted(names[i]);
    }
    return out;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> kinds) {
    std::string out = "unknown variant `" + std::string(name) + "`, ";
    out += kinds.empty() ? "there are no variants" : "expected " + expected_list(kinds);
    return out;
}

void place_after(ReadFail& f, const Src& parent, const Node& child) {
    // The innermost place wins, since an offset already set is kept.
    if (!f.offset && parent.located) f.offset = child.end_ws;
}

// The index found doubles as the variant alternative or enum value, so the order of `kinds`
// matters. Callers make sure the node is a string.
std::size_t kind_index(const Src& s, std::span<const std::string_view> kinds) {
    for (std::size_t i = 0; i < kinds.size(); ++i)
        if (kinds[i] == s.node.string) return i;
    fail_at(unknown_variant(s.node.string, kinds), s, s.node.end);
}

}  // namespace strell_core::json::detail
