#pragma once
// The test router's links, one source per kind so that TLS and Beast compile
// apart from the router's sessions. Each takes over an accepted connection
// and speaks batches through the client's Link interface. Include only from
// the router's sources.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

#include "core/transport/zenoh/link.hpp"

namespace boost::asio::ssl {
class context;
}

namespace strell_test_support::zenoh_router_links {

using strell_core::transport::zenoh::Link;

// tcp/: batches behind a u16 little-endian length (built with the TLS link).
std::unique_ptr<Link> tcp_link(boost::asio::ip::tcp::socket s);

// tls/: the server context for a certificate chain and key (PEM files), and
// the server handshake; nullptr when the handshake fails.
std::shared_ptr<boost::asio::ssl::context> tls_context(const std::string& cert_file, const std::string& key_file);
boost::asio::awaitable<std::unique_ptr<Link>> accept_tls(boost::asio::ip::tcp::socket s,
                                                         std::shared_ptr<boost::asio::ssl::context> ctx);

// ws/: the websocket upgrade, then one binary message per batch; nullptr
// when the upgrade fails.
boost::asio::awaitable<std::unique_ptr<Link>> accept_ws(boost::asio::ip::tcp::socket s);

}  // namespace strell_test_support::zenoh_router_links
