#pragma once
// How the editor writes what an edit adds: keys bare where TOML allows, else
// quoted; strings basic with escapes, or literal when that spares escaping
// backslashes and quotes; arrays and tables inline on one line.

#include <boost/json/value.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace strell_core::toml {

std::string key_text(std::string_view name);
// Keys joined by dots.
std::string dotted_key_text(std::span<const std::string> names);

// A JSON value as TOML: null gives nothing, and null elements and members are
// left out; whole numbers beyond a signed 64-bit integer become the nearest
// float.
std::optional<std::string> value_text(const boost::json::value& v);

// What value_text's TOML reads back as, in the document's JSON view. Not for
// null.
boost::json::value read_back_view(const boost::json::value& v);

}  // namespace strell_core::toml
