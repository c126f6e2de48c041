#pragma once
// One connection of a gateway listener, served as HTTP/1.1 with keep-alive:
// every request through the listener's handler (the serving proxy's router,
// or the Claude gateway's), its reply written back, until the client closes,
// asks to close, breaks a limit or goes away. Kept apart from the listeners
// so that only this file compiles the HTTP library.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "core/serve/context.hpp"
#include "core/serve/message.hpp"
#include "core/serve/server.hpp"
#include "core/serve/slots.hpp"

namespace strell_core::serve {

PeerAddress peer_address_of(const boost::asio::ip::tcp::endpoint& endpoint);

// What a listener's connections answer each request with, and how they
// report a connection that ends with an error (a debug line with `error`).
struct ConnectionRole {
    std::function<boost::asio::awaitable<Reply>(Request)> answer;
    std::string_view task_name;
    std::string_view log_target;
    std::string_view error_message;
    // Refusals of a broken request head in the Anthropic shape.
    bool anthropic = false;
    // The orderly stop's drain: requests are counted while in flight, and
    // refused once it begins. None: neither.
    std::shared_ptr<GatewayDrain> drain;
};

// Serves the connection with `role` as a task of its own on the socket's
// executor (one thread or strand), which gives the slot back when it ends
// (or hands it to a newer connection while waiting for a request). The
// settings' head and body limits apply.
void spawn_http_connection(boost::asio::ip::tcp::socket socket, ConnectionRole role, ServerSettings settings,
                           ConnectionSlot slot);

// A connection refused at the cap: answered 503, why (in the Anthropic shape
// for the Claude gateway), and closed once its request has come or after
// `linger`, so that the close doesn't reset the answer away. Only a few
// wait so at a time; past them a refused connection is closed at once.
void refuse_connection(boost::asio::ip::tcp::socket socket, bool anthropic, std::chrono::milliseconds linger);

// A serving-proxy connection: every request through the router.
void spawn_connection(boost::asio::ip::tcp::socket socket, PeerAddress peer,
                      std::shared_ptr<const GatewayContext> context, ServerSettings settings,
                      ConnectionSlot slot);

}  // namespace strell_core::serve
