#pragma once
// Reading the loosely typed bodies of the Responses and chat-completions
// APIs: a member of the wrong JSON type reads as absent.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace strell_core::serve::responses {

// The member `key` of `v` when `v` is an object that has it.
inline const boost::json::value* member(const boost::json::value& v, std::string_view key) {
    const auto* object = v.if_object();
    return object ? object->if_contains(key) : nullptr;
}

inline const boost::json::value* member(const boost::json::value* v, std::string_view key) {
    return v ? member(*v, key) : nullptr;
}

// The member `key` of `v` when it is a text.
inline std::optional<std::string_view> text_member(const boost::json::value& v, std::string_view key) {
    const auto* m = member(v, key);
    if (m && m->is_string()) return std::string_view(m->get_string());
    return std::nullopt;
}

inline std::optional<std::string_view> text_member(const boost::json::value* v, std::string_view key) {
    return v ? text_member(*v, key) : std::nullopt;
}

// The member `key` of `v` when it is a text that isn't empty.
inline std::optional<std::string_view> filled_text_member(const boost::json::value* v, std::string_view key) {
    auto text = text_member(v, key);
    if (text && !text->empty()) return text;
    return std::nullopt;
}

// `v` is an object whose `type` is exactly `type`.
inline bool has_type(const boost::json::value& v, std::string_view type) {
    auto t = text_member(v, "type");
    return t && *t == type;
}

// A whole, non-negative number that fits 64 bits (a number written with a
// fraction is not one, whatever its value).
inline std::optional<std::uint64_t> count_value(const boost::json::value* v) {
    if (!v) return std::nullopt;
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return std::nullopt;
}

}  // namespace strell_core::serve::responses
