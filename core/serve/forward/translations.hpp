#pragma once
// The API translations the forwarding uses toward destinations that speak
// only chat completions: Anthropic Messages and OpenAI Responses requests,
// and their replies.

#include "core/serve/forward/route.hpp"
#include "core/serve/forward/upstream.hpp"

namespace strell_core::serve {

ApiTranslation api_translation();
ReplyTranslation reply_translation();

}  // namespace strell_core::serve
