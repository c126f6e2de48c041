#pragma once
// One connection of the serving proxy, served as HTTP/1.1 with keep-alive:
// every request through the router, its reply written back, until the client
// closes, asks to close, breaks a limit or goes away. Kept apart from the
// listener so that only this file compiles the HTTP library.

#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "core/runtime/semaphore.hpp"
#include "core/serve/context.hpp"
#include "core/serve/message.hpp"
#include "core/serve/server.hpp"

namespace strell_core::serve {

PeerAddress peer_address_of(const boost::asio::ip::tcp::endpoint& endpoint);

// Serves the connection as a task of its own on the socket's executor (one
// thread or strand), which gives the permit back when it ends.
void spawn_connection(boost::asio::ip::tcp::socket socket, PeerAddress peer,
                      std::shared_ptr<const GatewayContext> context, ServerSettings settings,
                      runtime::Semaphore::Permit permit);

}  // namespace strell_core::serve
