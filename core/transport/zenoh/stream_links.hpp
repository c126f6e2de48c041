#pragma once
// The tcp/ and tls/ links over a stream made elsewhere: by the client's
// connects and by the test router's accepts. Include only from their sources
// (the TLS stream header is not light).

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <memory>

#include "core/transport/zenoh/link.hpp"

namespace strell_core::transport::zenoh {

std::unique_ptr<Link> make_tcp_link(boost::asio::ip::tcp::socket socket);

// A stream whose TLS handshake is done; the link keeps its context alive.
std::unique_ptr<Link> make_tls_link(std::shared_ptr<boost::asio::ssl::context> ctx,
                                    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream);

}  // namespace strell_core::transport::zenoh
