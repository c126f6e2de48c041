#pragma once
// The conversation of a Responses request (`instructions` and the `input`
// items) as chat-completions messages. Leading system and developer texts
// fold into one system message; consecutive tool calls gather in one
// assistant message; tool outputs become `tool` messages of text only, and
// the images they held follow them in a user message of their own, placed
// before the next item that is not a tool output.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>

#include "core/serve/responses/tools.hpp"

namespace strell_core::serve::responses {

boost::json::array responses_input_to_messages(const boost::json::object& body, const ToolNameMap& names);

// The text of a message's content or of a tool output: a text as it is, the
// `text` members of a list's elements joined by blank lines, else empty.
std::string responses_content_text(const boost::json::value* content);

// The chat parts of a user message's content list; elements without one are dropped.
boost::json::array responses_content_parts(const boost::json::array& content);
std::optional<boost::json::object> responses_content_part(const boost::json::value& part);
// {"type":"image_url","image_url":{"url":...}} for an "input_image" part with a text `image_url`.
std::optional<boost::json::object> responses_image_part(const boost::json::value& part);

}  // namespace strell_core::serve::responses
