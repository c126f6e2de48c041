#pragma once
// Reading the loosely typed bodies of the Responses and chat-completions
// APIs: a member of the wrong JSON type reads as absent.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/serve/json_members.hpp"

namespace strell_core::serve::responses {

using serve::json_count;
using serve::member;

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

}  // namespace strell_core::serve::responses
