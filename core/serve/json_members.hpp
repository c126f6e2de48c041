#pragma once
// Reading members of the loosely typed JSON bodies the gateway translates: a
// member of the wrong type reads as absent.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace strell_core::serve {

// The member `key` of `v` when `v` is an object that has it.
inline const boost::json::value* member(const boost::json::value& v, std::string_view key) {
    const boost::json::object* o = v.if_object();
    return o ? o->if_contains(key) : nullptr;
}

inline const boost::json::value* member(const boost::json::value* v, std::string_view key) {
    return v ? member(*v, key) : nullptr;
}

// A count: a number written as a plain non-negative integer that fits in 64
// bits (no sign, fraction or exponent). Everything else, and an absent
// member, is no count.
inline std::optional<std::uint64_t> json_count(const boost::json::value* v) noexcept {
    if (v == nullptr) return std::nullopt;
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return std::nullopt;
}

}  // namespace strell_core::serve
