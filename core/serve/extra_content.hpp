#pragma once
// Remembers the `extra_content` member that some chat-completions providers
// attach to each tool call (a thought signature that must come back with the
// tool call when the conversation is sent again), keyed by the tool call's
// id, and puts it back on later requests' tool calls that lack it. Anthropic
// clients see such tool calls as tool_use blocks, which have no place for it.
//
// One process-wide cache under one mutex, at most 4096 entries, evicted in
// the order they were first stored. Never written to disk.

#include <boost/json/value.hpp>

#include <cstddef>
#include <string_view>

namespace strell_core::serve {

inline constexpr std::size_t kExtraContentEntries = 4096;

// Stores a copy of `value` under `id`; an empty id stores nothing. Storing
// an id again replaces its value and keeps its place in the eviction order.
void remember_tool_call_extra_content(std::string_view id, const boost::json::value& value);

// A copy of the value remembered for `id`, or the stand-in signature
// {"google":{"thought_signature":...}} when none is.
boost::json::value tool_call_extra_content(std::string_view id);

// Gives every tool call of the assistant messages of a chat-completions body
// that has no `extra_content` the remembered one (or the stand-in).
void restore_extra_content(boost::json::value& body);

// Forgets everything (tests).
void clear_extra_content_cache();

}  // namespace strell_core::serve
