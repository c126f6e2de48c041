/*
 * Opens a TLS connection to an endpoint and wraps it as a Link with the same framing as plain TCP.
 * connect_tls goes in a fixed order: load the trusted certificates, resolve, connect the TCP
 * layer, set the server name and the host-name check, and then shake hands. Both name settings
 * must come before the handshake, since it uses them.
 */
#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/ssl.h>

#include "core/platform/trust_store.hpp"
#include "core/transport/zenoh/stream_framing.hpp"
#include "core/transport/zenoh/stream_links.hpp"

namespace strell_core::transport::zenoh {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

namespace {

class TlsLink final : public Link {
public:
    TlsLink(std::shared_ptr<ssl::context> ctx, ssl::stream<tcp::socket> stream)
        : ctx_(std::move(ctx)), stream_(std::move(stream)) {}

    asio::awaitable<boost::system::error_code> send(std::span<const std::uint8_t> batch) override {
        co_return co_await write_framed(stream_, batch);
    }
    asio::awaitable<boost::system::error_code> receive(Bytes& batch) override {
        co_return co_await read_framed(stream_, batch);
    }
    // Ends the TCP connection underneath without the TLS closing exchange, which would have to
    // wait for the peer while close() returns at once.
    void close() override {
        boost::system::error_code ec;
        stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
        stream_.lowest_layer().close(ec);
    }

private:
    // Declared before stream_, so it is destroyed after the stream that was made from it.
    std::shared_ptr<ssl::context> ctx_;
    ssl::stream<tcp::socket> stream_;
};

}  // namespace

std::unique_ptr<Link> make_tls_link(std::shared_ptr<ssl::context> ctx, ssl::stream<tcp::socket> stream) {
    return std::make_unique<TlsLink>(std::move(ctx), std::move(stream));
}

asio::awaitable<LinkResult> connect_tls(asio::any_io_executor ex, Endpoint ep, LinkOptions options) {
    boost::system::error_code ec;
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    // With verify_peer a certificate that fails verification makes the handshake fail, so the
    // trust store chosen next decides which routers can be reached.
    ctx->set_verify_mode(ssl::verify_peer);
    if (options.tls_root_ca_file.empty()) platform::trust_system_store(ctx->native_handle());
    else ctx->load_verify_file(options.tls_root_ca_file, ec);
    if (ec) co_return unexpected(ep.text + ": cannot load the trusted certificates: " + ec.message());

    tcp::resolver resolver(ex);
    auto results = co_await resolver.async_resolve(ep.host, ep.port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(ep.text + ": " + ec.message());

    ssl::stream<tcp::socket> stream(ex, *ctx);
    co_await asio::async_connect(stream.lowest_layer(), results, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(ep.text + ": " + ec.message());
    stream.lowest_layer().set_option(tcp::no_delay(true), ec);

    // SNI and the host-name check against the certificate.
    if (!SSL_set_tlsext_host_name(stream.native_handle(), ep.host.c_str()))
        co_return unexpected(ep.text + ": cannot set the TLS server name");
    stream.set_verify_callback(ssl::host_name_verification(ep.host));
    co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(ep.text + ": TLS handshake failed: " + ec.message());
    // The context moves into the link along with the stream, because this function's own hold on
    // it ends here.
    co_return make_tls_link(std::move(ctx), std::move(stream));
}

}  // namespace strell_core::transport::zenoh
