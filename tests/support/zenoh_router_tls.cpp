// The test router's tls/ link: the TLS server handshake of an accepted
// connection; the batches then go over the client's own TLS link.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/transport/zenoh/stream_links.hpp"
#include "tests/support/zenoh_router_links.hpp"

namespace strell_test_support::zenoh_router_links {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace zenoh = strell_core::transport::zenoh;
using asio::ip::tcp;

std::unique_ptr<Link> tcp_link(tcp::socket s) { return zenoh::make_tcp_link(std::move(s)); }

std::shared_ptr<ssl::context> tls_context(const std::string& cert_file, const std::string& key_file) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    ctx->use_certificate_chain_file(cert_file);
    ctx->use_private_key_file(key_file, ssl::context::pem);
    return ctx;
}

asio::awaitable<std::unique_ptr<Link>> accept_tls(tcp::socket s, std::shared_ptr<ssl::context> ctx) {
    ssl::stream<tcp::socket> stream(std::move(s), *ctx);
    boost::system::error_code ec;
    co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return nullptr;
    co_return zenoh::make_tls_link(std::move(ctx), std::move(stream));
}

}  // namespace strell_test_support::zenoh_router_links
