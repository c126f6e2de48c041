#pragma once
// Reading members of the JSON bodies the translations take: a member of the
// wrong type reads as absent.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/serve/json_members.hpp"

namespace strell_core::serve::anthropic {

using serve::json_count;
using serve::member;

// The named member when it is a text.
inline const boost::json::string* text_member(const boost::json::value& v, std::string_view name) {
    const boost::json::value* m = member(v, name);
    return m ? m->if_string() : nullptr;
}

inline std::string_view view(const boost::json::string& s) { return {s.data(), s.size()}; }

}  // namespace strell_core::serve::anthropic
