#pragma once
// The one operation every request of the serving proxy goes through. It
// decides, in a fixed order, whether the request may be served at all (the
// browser Origin, the Host of a local request, the device credential of
// another device), notes which coding tool sent an inference request, and
// dispatches on method and path: replies it builds itself, the inference
// handler, or 404. It always yields a reply.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

#include "core/serve/context.hpp"
#include "core/serve/message.hpp"

namespace strell_core::serve {

inline constexpr std::string_view kServeTarget = "strell_core::serve";
inline constexpr std::string_view kCredentialHeader = "x-vexel-device-credential";

// POST to /v1/messages, /v1/responses, /v1/completions,
// /v1/chat/completions or /v1/audio/transcriptions.
bool is_inference_request(std::string_view method, std::string_view path) noexcept;

// The paths whose clients speak the Anthropic API: the gateway's own error
// replies to them come in its shape.
bool is_anthropic_path(std::string_view path) noexcept;

// `gateway` outlives the request: the listener holds it for every
// connection's life. A connection reads the gateway's values through its
// own `reads`, kept from one request to the next (it, too, outlives each).
// The request is checked when this is called; the reply comes when the
// awaitable is awaited.
boost::asio::awaitable<Reply> route_request(Request request, PeerAddress peer, const GatewayContext& gateway,
                                            GatewayReads& reads);
// The same with values read for this request alone.
boost::asio::awaitable<Reply> route_request(Request request, PeerAddress peer, const GatewayContext& gateway);

}  // namespace strell_core::serve
