#pragma once
// The gateway's listeners serve the user they run as and nobody else. A
// connection from this computer whose program runs as another user (another
// person's tools, finding this person's agent on the port they took for
// their own) gets every request answered 403, with the reason. The owner of
// the connecting socket is asked of the kernel once, as the connection is
// accepted; no request pays for it.

#include <boost/asio/ip/tcp.hpp>

#include <string_view>

#include "core/serve/server.hpp"
#include "core/serve/slots.hpp"

namespace strell_core::serve {

// What the refused are told.
inline constexpr std::string_view kOtherUserRefusal =
    "this gateway belongs to another user of this computer and serves only that user's programs; start your own "
    "agent and connect your tools to it with `tarnwick connect`";

// True when the program at the other end of a loopback connection runs as
// the user this one runs as. A connection whose owner can't be told (its
// program has closed it already) counts as another user's.
bool from_own_user(boost::asio::ip::tcp::socket& socket);

// Serves a connection from another user's program: every request is read
// and answered 403 with kOtherUserRefusal, in the shape its path calls for
// (the Anthropic one always, with `anthropic`), under the settings' limits.
void spawn_other_user_refusal(boost::asio::ip::tcp::socket socket, ServerSettings settings, ConnectionSlot slot,
                              bool anthropic, std::string_view log_target);

}  // namespace strell_core::serve
