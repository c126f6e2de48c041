/*
 * Turns the text of a configured endpoint into its parts and opens the kind of link its protocol
 * asks for. parse_endpoint checks the form alone, so an endpoint with an unknown protocol still
 * parses; connect_link then picks the connector by the exact protocol name and answers any other
 * with an error. Failures come back as text that quotes the endpoint as configured.
 */
#include "core/transport/zenoh/link.hpp"

namespace strell_core::transport::zenoh {

Expected<Endpoint, std::string> parse_endpoint(std::string_view text) {
    Endpoint ep;
    ep.text = std::string(text);
    auto cut = text.find_first_of("?#");
    std::string_view locator = text.substr(0, cut);
    // The first slash ends the protocol. For "tcp/[::1]:7447#x" the locator is "tcp/[::1]:7447",
    // the protocol "tcp" and the address "[::1]:7447"; the bracket closes at index 4, which gives
    // host "::1" and port "7447".
    auto slash = locator.find('/');
    if (slash == std::string_view::npos || slash == 0)
        return unexpected(std::string("invalid endpoint: ") + std::string(text) + ": expected protocol/address");
    ep.protocol = std::string(locator.substr(0, slash));
    std::string_view address = locator.substr(slash + 1);
    std::string_view host;
    std::string_view port;
    if (!address.empty() && address.front() == '[') {
        auto close = address.find(']');
        if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
            return unexpected(std::string("invalid endpoint: ") + std::string(text) + ": expected [address]:port");
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
    } else {
        // The last colon splits host from port, so a host that itself holds colons stays in one
        // piece.
        auto colon = address.rfind(':');
        if (colon == std::string_view::npos)
            return unexpected(std::string("invalid endpoint: ") + std::string(text) + ": expected host:port");
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
    }
    if (host.empty() || port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos)
        return unexpected(std::string("invalid endpoint: ") + std::string(text) + ": expected host:port");
    ep.host = std::string(host);
    ep.port = std::string(port);
    return ep;
}

boost::asio::awaitable<LinkResult> connect_link(boost::asio::any_io_executor ex, Endpoint ep, LinkOptions options) {
    if (ep.protocol == "tcp") co_return co_await connect_tcp(ex, ep);
    if (ep.protocol == "tls") co_return co_await connect_tls(ex, ep, options);
    if (ep.protocol == "ws") co_return co_await connect_ws(ex, ep);
    co_return unexpected("unsupported link: " + ep.text + " (this build speaks tcp/, tls/ and ws/)");
}

}  // namespace strell_core::transport::zenoh
