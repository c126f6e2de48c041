/*
 * Opens a tunnel through an HTTP proxy on a socket already connected to it. It sends a CONNECT
 * request, reads until ReplyParser has the full reply header, and accepts any 2xx status. On
 * success the socket stands exactly at the end of that header, ready for the TLS handshake with
 * the target. plan.proxy must be set, as it is read without a check.
 */
#include "core/http/sockets.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

#include "core/http/wire.hpp"

namespace strell_core::http::detail {

namespace asio = boost::asio;
using asio::ip::tcp;

// The tunnel through the proxy: CONNECT, then the proxy's answer, then
// nothing more from it before the TLS handshake.
asio::awaitable<std::optional<ClientError>> open_tunnel(tcp::socket& sock, const OpenPlan& plan) {
    const Target& t = plan.target;
    // An IPv6 host needs brackets to keep its colons apart from the port's: "::1" and 443 give
    // "[::1]:443".
    std::string authority = (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) + ":" +
                            std::to_string(t.port);
    std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (plan.proxy->authorization) head += "Proxy-Authorization: " + *plan.proxy->authorization + "\r\n";
    head += "\r\n";
    boost::system::error_code ec;
    co_await asio::async_write(sock, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return open_error(ClientErrorKind::Connect, plan, "the proxy " + plan.proxy->text + " closed: " + ec.message(), ec);

    ReplyParser parser(plan.max_header_bytes);
    // Ends the reply at its header, so that a length or chunked field in the answer doesn't make
    // the parser expect a body.
    parser.skip_body();
    std::vector<char> buf(4096);
    ReplyPieces unused;
    std::size_t have = 0;
    while (!parser.header_done()) {
        // Only unparsed bytes stay in the buffer, so it grows just when one unfinished piece fills
        // it; the parser's header limit ends a header that goes on too long.
        if (have == buf.size()) buf.resize(buf.size() * 2);
        std::size_t n = co_await sock.async_read_some(asio::buffer(buf.data() + have, buf.size() - have),
                                                      asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            co_return open_error(ClientErrorKind::Connect, plan,
                               "the proxy " + plan.proxy->text + " closed before answering: " + ec.message(), ec);
        }
        have += n;
        std::size_t used = parser.put(std::string_view(buf.data(), have), unused, ec);
        if (ec) co_return open_error(ClientErrorKind::Protocol, plan, "the proxy's answer is not HTTP: " + ec.message(), ec);
        // The parser keeps nothing of what it did not use; hand it again.
        if (!parser.header_done() && used > 0) {
            // With 100 bytes held and 60 used, the last 40 move to the front and the next read
            // goes in behind them.
            std::copy(buf.begin() + static_cast<std::ptrdiff_t>(used), buf.begin() + static_cast<std::ptrdiff_t>(have),
                      buf.begin());
            have -= used;
        } else if (parser.header_done() && used != have) {
            // Bytes past the header are already off the socket, so the TLS handshake could never
            // see them.
            co_return open_error(ClientErrorKind::Protocol, plan, "the proxy sent data before the tunnel opened");
        }
    }
    unsigned status = parser.head().status;
    // A 407, for example, ends here as ProxyRefused, with the status and reason in the text.
    if (status < 200 || status > 299) {
        std::string reason = parser.head().reason;
        co_return open_error(ClientErrorKind::ProxyRefused, plan,
                           "the proxy " + plan.proxy->text + " answered " + std::to_string(status) +
                               (reason.empty() ? "" : " " + reason));
    }
    co_return std::nullopt;
}

}  // namespace strell_core::http::detail
