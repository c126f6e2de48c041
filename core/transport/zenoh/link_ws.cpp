// The only source of the Zenoh links that includes Beast.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/transport/zenoh/link.hpp"

namespace strell_core::transport::zenoh {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

namespace {

class WsLink final : public Link {
public:
    explicit WsLink(asio::any_io_executor ex) : ws_(ex) {}

    websocket::stream<beast::tcp_stream>& ws() { return ws_; }

    asio::awaitable<boost::system::error_code> send(std::span<const std::uint8_t> batch) override {
        boost::system::error_code ec;
        co_await ws_.async_write(asio::buffer(batch.data(), batch.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }
    asio::awaitable<boost::system::error_code> receive(Bytes& batch) override {
        boost::system::error_code ec;
        buffer_.clear();
        co_await ws_.async_read(buffer_, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return ec;
        auto data = buffer_.cdata();
        auto* p = static_cast<const std::uint8_t*>(data.data());
        batch.assign(p, p + data.size());
        co_return ec;
    }
    void close() override {
        boost::system::error_code ec;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

private:
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
};

}  // namespace

asio::awaitable<LinkResult> connect_ws(asio::any_io_executor ex, const Endpoint& ep) {
    boost::system::error_code ec;
    tcp::resolver resolver(ex);
    auto results = co_await resolver.async_resolve(ep.host, ep.port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(ep.text + ": " + ec.message());
    auto link = std::make_unique<WsLink>(ex);
    auto& ws = link->ws();
    co_await asio::async_connect(beast::get_lowest_layer(ws).socket(), results,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(ep.text + ": " + ec.message());
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ec);
    // The session keeps its own lease; the websocket layer adds no time limit.
    ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), beast::websocket::stream_base::none(),
                                                  false});
    ws.read_message_max(1 << 20);
    co_await ws.async_handshake(ep.host + ":" + ep.port, "/", asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(ep.text + ": websocket handshake failed: " + ec.message());
    ws.binary(true);
    co_return std::unique_ptr<Link>(std::move(link));
}

}  // namespace strell_core::transport::zenoh
