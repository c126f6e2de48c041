#pragma once
// The API translations the forwarding uses toward destinations that speak
// only chat completions: Anthropic Messages and OpenAI Responses requests,
// and their replies.

#include <functional>
#include <string>

#include "core/runtime/clock.hpp"
#include "core/serve/forward/route.hpp"
#include "core/serve/forward/upstream.hpp"

namespace strell_core::serve {

// Where the reply translators take the ids they make and the time they
// stamp on a response; tests fix both.
struct ReplySources {
    const runtime::Clock* clock = &runtime::real_clock();
    // 32 lowercase hexadecimal digits, fresh on every call; empty: random.
    std::function<std::string()> new_id;
};

ApiTranslation api_translation();
ReplyTranslation reply_translation(ReplySources sources = {});

}  // namespace strell_core::serve
