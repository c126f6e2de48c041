#pragma once
// Reading helpers shared by the routing records' codecs (used only by the
// routing_*.cpp files).

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/record.hpp"

namespace strell_core::state::codec {

namespace jd = json::detail;

// A plain record: its object form or its array form.
template <class T>
T read_record(const jd::Src& s) {
    if (s.node.kind == json::Node::Kind::Object) return jd::read_object<T>(s);
    if (s.node.kind == json::Node::Kind::Array) return jd::read_array_form<T>(s, s.node.items);
    jd::invalid_type(s, "struct " + std::string(json::Record<T>::name));
}

template <class T>
void write_record(json::Writer& w, const T& v) {
    w.begin_object();
    jd::write_members(w, v);
    w.end_object();
}

template <class V, std::size_t... I>
std::size_t fields_of_kind(std::size_t index, std::index_sequence<I...>) {
    constexpr std::array<std::size_t, sizeof...(I)> counts{jd::member_count<std::variant_alternative_t<I, V>>()...};
    return counts[index];
}

inline std::size_t kind_of(const jd::Src& s, std::span<const std::string_view> kinds) {
    if (s.node.kind != json::Node::Kind::String) jd::invalid_type(s, "variant identifier");
    return jd::kind_index(s, kinds);
}

// A record tagged by its member `kind` (each alternative a json::Record).
// The kind's fields are read from the members set aside, so their errors
// carry the place of the enclosing value. The array form is the kind followed
// by the fields; fields beyond the kind's own are refused only after the
// kind's fields have been read, as "invalid length N, expected K elements in
// sequence".
template <class V>
V read_tagged(const jd::Src& s, std::string_view name, std::span<const std::string_view> kinds) {
    const json::Node& n = s.node;
    if (n.kind == json::Node::Kind::Object) {
        std::optional<std::size_t> index;
        for (const json::Member& m : n.members) {
            if (m.key != "kind") continue;
            if (index) jd::fail_at("duplicate field `kind`", s, m.key_end_ws);
            index = kind_of(jd::Src{m.value, s.located}, kinds);
        }
        if (!index) jd::fail_at("missing field `kind`", s, n.end);
        return jd::read_alternative<V>(*index, jd::Src{n, false}, "kind", nullptr);
    }
    if (n.kind == json::Node::Kind::Array) {
        if (n.items.empty()) jd::fail_at("missing field `kind`", s, n.end);
        std::size_t index = 0;
        try {
            index = kind_of(jd::Src{n.items[0], s.located}, kinds);
        } catch (jd::ReadFail& f) {
            jd::place_after(f, s, n.items[0]);
            throw;
        }
        const std::size_t takes = fields_of_kind<V>(index, std::make_index_sequence<std::variant_size_v<V>>{});
        const std::size_t given = n.items.size() - 1;
        std::vector<json::Node> rest(n.items.begin() + 1, n.items.begin() + 1 + std::min(given, takes));
        V out = jd::read_alternative<V>(index, jd::Src{n, false}, {}, &rest);
        if (given > takes) {
            jd::fail("invalid length " + std::to_string(given) + ", expected " + std::to_string(takes) +
                     (takes == 1 ? " element in sequence" : " elements in sequence"));
        }
        return out;
    }
    jd::invalid_type(s, "internally tagged enum " + std::string(name));
}

// `kind` first, then the kind's fields in declared order.
template <class V>
void write_tagged(json::Writer& w, const V& v, std::span<const std::string_view> kinds) {
    w.begin_object();
    w.key("kind");
    w.string(kinds[v.index()]);
    std::visit([&](const auto& alt) { jd::write_members(w, alt); }, v);
    w.end_object();
}

// A value among fixed names: a JSON string holding the name, or an object
// whose one member is named so and holds null. With `other`, a name that is
// none of `names` reads as that index instead of being refused.
inline std::size_t read_name(const jd::Src& s, std::span<const std::string_view> names,
                             std::optional<std::size_t> other = std::nullopt) {
    auto lookup = [&](const jd::Src& name_src) -> std::size_t {
        if (!other) return jd::kind_index(name_src, names);
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name_src.node.string) return i;
        return *other;
    };
    const json::Node& n = s.node;
    if (n.kind == json::Node::Kind::String) return lookup(s);
    if (n.kind == json::Node::Kind::Object && n.members.size() == 1) {
        const json::Member& m = n.members[0];
        json::Node key;
        key.kind = json::Node::Kind::String;
        key.string = m.key;
        key.end = key.end_ws = m.key_end_ws;
        std::size_t index = lookup(jd::Src{key, s.located});
        if (!m.value.is_null()) jd::invalid_type(jd::Src{m.value, s.located}, "unit variant");
        return index;
    }
    // From text these shapes are the JSON reader's own syntax errors.
    if (s.located) {
        bool with_member = n.kind == json::Node::Kind::Object && !n.members.empty();
        jd::fail_at("expected value", s, with_member ? n.members[0].value.end_ws : n.start + 1);
    }
    if (n.kind == json::Node::Kind::Object) jd::invalid_value(s, "map with a single key");
    jd::invalid_type(s, "string or map");
}

}  // namespace strell_core::state::codec
