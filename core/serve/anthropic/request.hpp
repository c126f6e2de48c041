#pragma once
// Anthropic Messages request bodies restated for destinations that take
// something else: a chat-completions body for cloud providers without the
// Anthropic API, and the local engine's form of the thinking settings.
//
// Pure functions of the client's parsed body, which they never change: the
// request builder can build each destination's body from the same client
// body. They never fail: a member of the wrong JSON type reads as absent,
// and what cannot be translated is left out. Objects keep their members in
// the order they are built here, which is the order on the wire.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace strell_core::routing {
struct ProviderEntry;
}

namespace strell_core::serve::anthropic {

// The chat-completions body for a cloud provider. Its members, each only
// when it applies: model, messages (always), tool_choice,
// parallel_tool_calls, tools, the provider's output-token limit member,
// temperature, top_p, stop, stream, stream_options, then reasoning_effort or
// chat_template_kwargs (thinking switched off; the request builder removes
// it again for cloud providers after reading it).
boost::json::object anthropic_to_chat_request(const boost::json::object& body, const routing::ProviderEntry& provider);

// For the local engine: thinking switched off becomes
// chat_template_kwargs.enable_thinking false, an effort level becomes a
// thinking budget. None when the body goes as it is.
std::optional<boost::json::object> thinking_to_reasoning(const boost::json::object& body);

// A text, or the "text" members of a list's text blocks joined with
// `separator`; the empty text for anything else or nothing.
std::string anthropic_content_text(const boost::json::value* value, std::string_view separator);

// {"type":"image_url","image_url":{"url":...}} for an image block with a URL
// or base64 source; none otherwise.
std::optional<boost::json::object> anthropic_image_part(const boost::json::value& block);

// Appends the image part of each image block of `blocks` that converts.
void collect_image_parts(const boost::json::array& blocks, boost::json::array& parts);

// The client tools that have an input_schema, as chat functions, in order.
boost::json::array anthropic_tools_to_functions(const boost::json::value* tools);
std::optional<boost::json::object> anthropic_tool_to_function(const boost::json::value& tool);

}  // namespace strell_core::serve::anthropic
