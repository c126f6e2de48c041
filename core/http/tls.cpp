/*
 * Builds the client's TLS context and turns a connected TCP socket into an encrypted Transport.
 * TlsContext::create sets the rules once (protocol version, peer verification, trusted
 * certificates), and each TlsTransport makes its stream from that context and shares its
 * ownership. start_tls adds what differs for each target, the name or address to check, before it
 * runs the handshake. Only a transport whose handshake succeeded is handed out.
 */
#include "core/http/sockets.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/platform/trust_store.hpp"

#include "core/http/stream_io.hpp"

namespace strell_core::http::detail {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

struct TlsContext::Impl {
    ssl::context ctx{ssl::context::tls_client};
};


TlsContext::TlsContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsContext::~TlsContext() = default;

Expected<std::shared_ptr<TlsContext>, std::string> TlsContext::create(const std::string& extra_ca_file) {
    auto impl = std::make_unique<Impl>();
    SSL_CTX_set_min_proto_version(impl->ctx.native_handle(), TLS1_2_VERSION);
    // Streams take this mode over from the context when they are made, so it has to be set before
    // the context is shared.
    impl->ctx.set_verify_mode(ssl::verify_peer);
    // A machine without a system store still trusts the extra file.
    platform::trust_system_store(impl->ctx.native_handle());
    if (!extra_ca_file.empty()) {
        boost::system::error_code ec;
        impl->ctx.load_verify_file(extra_ca_file, ec);
        // A named file that can't be loaded fails the whole creation; it is not passed over in
        // favour of the system's store.
        if (ec) return unexpected("cannot load the certificates in " + extra_ca_file + ": " + ec.message());
    }
    // The constructor is private, so make_shared can't reach it.
    return std::shared_ptr<TlsContext>(new TlsContext(std::move(impl)));
}

namespace {

class TlsTransport final : public Transport {
public:
    TlsTransport(tcp::socket s, std::shared_ptr<TlsContext> ctx)
        : Transport(s.get_executor(), s.native_handle()), ctx_(std::move(ctx)), s_(std::move(s), ctx_->impl().ctx) {}
    ~TlsTransport() override {
        // Comes before the close, since the system may give the same descriptor number to another
        // socket straight after it.
        forget_fd();
        boost::system::error_code ec;
        s_.lowest_layer().close(ec);
    }

    ssl::stream<tcp::socket>& stream() { return s_; }

    asio::awaitable<IoResult> read_some(char* data, std::size_t size) override {
        co_return co_await read_some_from(s_, data, size);
    }

    asio::awaitable<IoResult> write(std::span<const std::string_view> pieces) override {
        co_return co_await write_pieces(s_, pieces);
    }

    bool reusable_when_idle() override {
        // SSL_pending finds bytes already decrypted but not yet read, which a look at the socket
        // would miss. On an idle connection they would be taken for the start of the next reply.
        return SSL_pending(s_.native_handle()) == 0 && idle_socket_open(s_.lowest_layer().native_handle());
    }

    void cancel() override {
        boost::system::error_code ignored;
        s_.lowest_layer().cancel(ignored);
    }

private:
    std::shared_ptr<TlsContext> ctx_;
    ssl::stream<tcp::socket> s_;
};

}  // namespace

asio::awaitable<Expected<std::unique_ptr<Transport>, ClientError>> start_tls(tcp::socket socket,
                                                                            std::shared_ptr<TlsContext> ctx,
                                                                            Target target) {
    auto t = std::make_unique<TlsTransport>(std::move(socket), std::move(ctx));
    SSL* handle = t->stream().native_handle();
    boost::system::error_code ec;
    // Parsing serves only to tell a literal address from a name; a failure here is no error.
    asio::ip::make_address(target.host, ec);
    const bool literal = !ec;

    // Names get SNI and the name check; addresses the address check.
    X509_VERIFY_PARAM* param = SSL_get0_param(handle);
    // Refuses certificate names with a wildcard inside a label, such as "w*.example.com";
    // "*.example.com" still matches.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int set = 0;
    if (literal) {
        set = X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str());
    } else {
        set = SSL_set_tlsext_host_name(handle, target.host.c_str()) &&
              X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), 0);
    }
    // Stops before the handshake, which would otherwise run without the check of the target.
    if (!set) co_return unexpected(ClientError{ClientErrorKind::Tls, "cannot set the TLS server name", target.redacted, {}});

    // For a name, ec still holds the failed address parse from above.
    ec = {};
    co_await t->stream().async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted)
        co_return unexpected(ClientError{ClientErrorKind::Cancelled, "", target.redacted, ec});
    if (ec) {
        // The verify result names the actual reason, such as an expired certificate, where ec
        // would give only a general handshake error.
        long verify = SSL_get_verify_result(handle);
        std::string detail = verify != X509_V_OK
                                 ? std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify)
                                 : "handshake failed: " + ec.message();
        co_return unexpected(ClientError{ClientErrorKind::Tls, std::move(detail), target.redacted, ec});
    }
    std::unique_ptr<Transport> out = std::move(t);
    co_return out;
}

}  // namespace strell_core::http::detail
