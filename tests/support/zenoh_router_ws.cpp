// The test router's ws/ link, on Beast's websocket: the router side is an
// independent implementation against which the client's own is checked. The
// upgrade request is read with plain Asio and answered by Beast at once (a
// small write on loopback), which keeps Beast's asynchronous HTTP parts out
// of this source.
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "tests/support/zenoh_router_links.hpp"

namespace strell_test_support::zenoh_router_links {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using WsStream = beast::websocket::stream<tcp::socket>;

namespace {

class WsLink final : public Link {
public:
    explicit WsLink(WsStream ws) : ws_(std::move(ws)) {}

    asio::awaitable<error_code> send(std::span<const std::uint8_t> batch) override {
        error_code ec;
        co_await ws_.async_write(asio::buffer(batch.data(), batch.size()), asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }
    asio::awaitable<error_code> receive(strell_core::transport::zenoh::Bytes& batch) override {
        error_code ec;
        buffer_.clear();
        co_await ws_.async_read(buffer_, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return ec;
        auto data = buffer_.cdata();
        auto* p = static_cast<const std::uint8_t*>(data.data());
        batch.assign(p, p + data.size());
        co_return ec;
    }
    void close() override {
        error_code ec;
        ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
        ws_.next_layer().close(ec);
    }

private:
    WsStream ws_;
    beast::flat_buffer buffer_;
};

}  // namespace

asio::awaitable<std::unique_ptr<Link>> accept_ws(tcp::socket s) {
    error_code ec;
    std::string head;
    const std::size_t n = co_await asio::async_read_until(s, asio::dynamic_buffer(head, 8192), "\r\n\r\n",
                                                          asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return nullptr;
    http::request_parser<http::empty_body> parser;
    parser.eager(true);
    parser.put(asio::buffer(head.data(), n), ec);
    if (ec || !parser.is_done()) co_return nullptr;
    WsStream ws(std::move(s));
    ws.accept(parser.get(), ec);
    if (ec) co_return nullptr;
    ws.binary(true);
    co_return std::unique_ptr<Link>(std::make_unique<WsLink>(std::move(ws)));
}

}  // namespace strell_test_support::zenoh_router_links
