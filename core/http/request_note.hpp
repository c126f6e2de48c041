#pragma once
// What the gateway learns of one inference request before it goes upstream:
// the model, how much prompt text it carries, whether the reply streams.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>


namespace strell_core::http {

// Characters (code points) of one content value: a string's own, or the sum of
// the `text` strings of an array's parts; anything else counts 0.
std::uint64_t content_text_chars(const boost::json::value& content);

// Characters of prompt text in a chat-completions, completions, Anthropic
// Messages or Responses body: `messages[].content`, `prompt`, `system`,
// `input` (an array's `content`s or the value itself) and `instructions`.
std::uint64_t prompt_text_chars(const boost::json::value& body);

// The note's facts from a body, when its `model` is a string.
struct NoteFacts {
    std::string model;
    std::uint64_t prompt_chars = 0;
    bool stream = false;
};
std::optional<NoteFacts> note_facts(const boost::json::value& body);

}  // namespace strell_core::http
