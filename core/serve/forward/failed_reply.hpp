#pragma once
// The failed answer the route executor keeps while it works through a
// request's destinations, and the client's reply made from it when no
// destination answered usably: the destination's own status, its body passed
// on when the client can read it, else reworded into the client's API shape.
// Also the synthetic failed answers the executor keeps when it passes a
// destination over for a reason the client should hear.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/serve/auth.hpp"
#include "core/serve/message.hpp"

namespace strell_core::serve {

inline constexpr std::size_t kFailedMessageChars = 200;

struct FailedReply {
    std::optional<std::string> content_type;
    std::uint16_t status = 502;
    std::string body;
    friend bool operator==(const FailedReply&, const FailedReply&) = default;
};

// The client's reply: the failed answer's status, its body in the client's
// API shape, the CORS headers.
Reply upstream_error_reply(FailedReply failed, const OriginContext& origin, bool anthropic_client);

// 503: this computer's engine can't run, with why.
FailedReply engine_unavailable_reply(std::string_view detail);
// 400: the request continues a stored response that only OpenAI keeps.
FailedReply stored_response_reply();
// 400: the request is longer than the local model's context.
FailedReply context_size_reply(std::string_view request_body, std::uint64_t context_tokens);
// Takes every appearance of `secret` out of the failed answer's body and
// content type, a piece of it cut off at the body's end included; true when
// there was any. A secret too short to tell from other text is left.
bool remove_secret(FailedReply& failed, std::string_view secret);

// The body says the request exceeded the context size.
bool is_context_size_error(std::string_view body);

}  // namespace strell_core::serve
