#pragma once
// A Responses request as the chat-completions request of a provider that
// doesn't serve the Responses API itself. The translation never refuses a
// body: members of the wrong type read as absent, and what has no chat form
// is left out.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string_view>

#include "core/routing/placement.hpp"
#include "core/routing/providers.hpp"

namespace strell_core::serve::responses {

// The chat body for `provider` (its model is set by the caller). Members
// stand in the order model, messages, tool_choice, parallel_tool_calls,
// tools, the provider's max-token member, temperature, top_p,
// response_format, stream, stream_options, reasoning_effort.
boost::json::object responses_to_chat_request(const boost::json::object& body,
                                              const routing::ProviderEntry& provider);

}  // namespace strell_core::serve::responses
