/*
 * Races a name lookup and connect against a timer and reports which way it ended. Both sides are
 * coroutines that put their errors into an error_code instead of throwing, so a refused connection
 * ends the race at once, just as a success does. The resolver and socket belong to probe_tcp and
 * are only lent to the connecting side.
 */
#include "core/http/tcp_probe.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace strell_core::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<boost::system::error_code> lookup_and_connect(tcp::resolver& resolver, tcp::socket& socket,
                                                              const std::string& host, std::uint16_t port) {
    boost::system::error_code ec;
    const std::string service = std::to_string(port);
    auto found = co_await resolver.async_resolve(host, service, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    // Tries the addresses found one after another until one opens; the limit covers them all
    // together, not each.
    co_await asio::async_connect(socket, found, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

asio::awaitable<void> wait_out(std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    boost::system::error_code ec;
    // When the connecting side wins, the wait is cancelled; the redirected error keeps that from
    // being thrown.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

asio::awaitable<boost::system::error_code> probe_tcp(std::string host, std::uint16_t port,
                                                     std::chrono::milliseconds limit) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    tcp::socket socket(ex);
    // The loser of the race is cancelled and waited for before it returns,
    // so both may use the locals above.
    auto connecting = lookup_and_connect(resolver, socket, host, port);
    auto waiting = wait_out(limit);
    // An exception would not count as a win for ||, which would then wait for the other side;
    // hence the redirected errors.
    auto first = co_await (std::move(connecting) || std::move(waiting));
    // Index 1 is the timer's side; the socket is closed by its destructor on this path.
    if (first.index() == 1) co_return asio::error::timed_out;
    const boost::system::error_code ec = std::get<0>(first);
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return ec;
}

}  // namespace strell_core::http
