/*
 * Opens a plain TCP connection to an endpoint and wraps it as a Link. connect_tcp resolves the
 * host, tries the resolved addresses until one connects, and hands the socket to a TcpLink, which
 * leaves the length framing of batches to write_framed and read_framed. Failures to resolve or
 * connect become text that starts with the endpoint.
 */
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

#include "core/transport/zenoh/stream_framing.hpp"
#include "core/transport/zenoh/stream_links.hpp"

namespace strell_core::transport::zenoh {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

class TcpLink final : public Link {
public:
    explicit TcpLink(tcp::socket s) : socket_(std::move(s)) {}

    asio::awaitable<boost::system::error_code> send(std::span<const std::uint8_t> batch) override {
        co_return co_await write_framed(socket_, batch);
    }
    asio::awaitable<boost::system::error_code> receive(Bytes& batch) override {
        co_return co_await read_framed(socket_, batch);
    }
    void close() override {
        // The error_code overloads keep close() from throwing when the peer has already gone or
        // the socket is closed.
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }

private:
    tcp::socket socket_;
};

}  // namespace

std::unique_ptr<Link> make_tcp_link(tcp::socket socket) { return std::make_unique<TcpLink>(std::move(socket)); }

asio::awaitable<LinkResult> connect_tcp(asio::any_io_executor ex, Endpoint ep) {
    boost::system::error_code ec;
    tcp::resolver resolver(ex);
    auto results = co_await resolver.async_resolve(ep.host, ep.port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(ep.text + ": " + ec.message());
    tcp::socket socket(ex);
    co_await asio::async_connect(socket, results, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(ep.text + ": " + ec.message());
    // Sends small batches at once instead of letting TCP gather them; a failure here does not fail
    // the connect.
    socket.set_option(tcp::no_delay(true), ec);
    co_return make_tcp_link(std::move(socket));
}

}  // namespace strell_core::transport::zenoh
