#pragma once
// What the client does over a connected socket: the proxy tunnel, the plain
// transport, and TLS: one context per client (the system's trust store plus an
// optional CA file) and the handshake, with SNI and the check of the
// certificate against the host name or address. Used only inside core/http.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>

#include "core/http/connection.hpp"

namespace strell_core::http::detail {

// Asks the proxy of `plan` for a tunnel to the target over the connected
// socket; nothing on success.
boost::asio::awaitable<std::optional<ClientError>> open_tunnel(boost::asio::ip::tcp::socket& socket,
                                                              const OpenPlan& plan);

std::unique_ptr<Transport> plain_transport(boost::asio::ip::tcp::socket socket);

class TlsContext {
public:
    // The text says why the trusted certificates cannot be loaded.
    static Expected<std::shared_ptr<TlsContext>, std::string> create(const std::string& extra_ca_file);
    ~TlsContext();

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    explicit TlsContext(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Takes the connected socket over and runs the handshake; the caller bounds
// its time.
boost::asio::awaitable<Expected<std::unique_ptr<Transport>, ClientError>> start_tls(
    boost::asio::ip::tcp::socket socket, std::shared_ptr<TlsContext> ctx, Target target);

}  // namespace strell_core::http::detail
