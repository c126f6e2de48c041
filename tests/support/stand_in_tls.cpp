/*
 * Supplies the TLS kind of connection: a context loaded from certificate and key files is used to
 * wrap an accepted socket, whose handshake must succeed before the inherited reads and writes
 * carry data.
 */
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tests/support/stand_in_io.hpp"

namespace strell_test_support {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

struct TlsServerContext::Impl {
    ssl::context ctx{ssl::context::tls_server};
};

TlsServerContext::TlsServerContext(const std::string& cert_file, const std::string& key_file)
    : impl_(std::make_unique<Impl>()) {
    // Both loads throw on failure, so a context that was constructed has its certificate and key.
    impl_->ctx.use_certificate_chain_file(cert_file);
    impl_->ctx.use_private_key_file(key_file, ssl::context::pem);
}

TlsServerContext::~TlsServerContext() = default;

namespace {

class TlsIo final : public StreamIo<ssl::stream<tcp::socket>> {
public:
    TlsIo(tcp::socket s, ssl::context& ctx) : StreamIo(std::move(s), ctx) {}
    asio::awaitable<boost::system::error_code> start() override {
        // A failed handshake comes back as this value instead of an exception.
        boost::system::error_code ec;
        co_await s_.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }
    // This is the TCP socket beneath the TLS layer, so close() and reset() act on it directly,
    // without a TLS shutdown.
    tcp::socket& socket() override { return s_.next_layer(); }
};

}  // namespace

std::unique_ptr<Io> tls_io(tcp::socket s, TlsServerContext& ctx) { return std::make_unique<TlsIo>(std::move(s), ctx.impl().ctx); }

}  // namespace strell_test_support
