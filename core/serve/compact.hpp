#pragma once
// Tool-output compaction: coding tools send the whole output of every tool
// they ran back with each later request. When TARNWICK_COMPACT_TOOL_OUTPUT is
// on, long tool outputs in a request's `messages` keep their head and tail,
// the first hunks of a diff or the first matches of a search, with one marker
// line where text was left out. Everything else stays as the client sent it.

#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace strell_core::serve {

// The compacted body's bytes and value, or none when nothing shrank it.
std::optional<std::pair<std::string, boost::json::value>> maybe_compact_request(const boost::json::value& body,
                                                                               std::size_t body_len);
// Compacts every tool output of the body in place; true when one changed.
bool compact_messages(boost::json::value& body);
// Compacts one text in place; true when it changed.
bool compact_text(std::string& text);

}  // namespace strell_core::serve
