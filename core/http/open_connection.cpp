#include "core/http/connection.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>

#include <unistd.h>

#include "core/http/sockets.hpp"

namespace strell_core::http::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}


// The connect's wait for writability leaves the socket registered for it
// with the loop, which then wakes for the socket each time a request's bytes
// have gone, for nothing. Registered anew, the socket is watched for
// writability only once a write has to wait.
boost::system::error_code register_anew(tcp::socket& sock, const tcp::endpoint& connected) {
    boost::system::error_code ec;
    const tcp::socket::native_handle_type fd = sock.release(ec);
    if (ec) return ec;
    sock.assign(connected.protocol(), fd, ec);
    if (ec) ::close(fd);
    return ec;
}

// A fixed address for the name, when the settings give one.
std::optional<asio::ip::address> fixed_address(const OpenPlan& plan, const std::string& host) {
    if (!plan.resolve) return std::nullopt;
    for (const auto& [name, address] : *plan.resolve) {
        if (lower(name) != host) continue;
        boost::system::error_code ec;
        auto a = asio::ip::make_address(address, ec);
        if (!ec) return a;
    }
    return std::nullopt;
}

// The socket is made on `home`, the caller's loop, not on the opening's
// strand the steps run on: each of its operations counts as work of its
// executor, and a strand behind a polymorphic executor is copied to the heap
// for each count.
asio::awaitable<Expected<std::unique_ptr<Transport>, ClientError>> open_steps(const OpenPlan& plan,
                                                                             asio::any_io_executor home) {
    auto ex = co_await asio::this_coro::executor;
    const bool via_proxy = plan.proxy.has_value();
    const std::string host = via_proxy ? plan.proxy->host : plan.target.host;
    const std::uint16_t port = via_proxy ? plan.proxy->port : plan.target.port;
    const std::string what = via_proxy ? "the proxy " + plan.proxy->text : std::string();

    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code ec;
    if (auto fixed = fixed_address(plan, host)) {
        endpoints.emplace_back(*fixed, port);
    } else if (auto literal = asio::ip::make_address(host, ec); !ec) {
        endpoints.emplace_back(literal, port);
    } else {
        tcp::resolver resolver(ex);
        ec = {};
        const std::string service = std::to_string(port);
        auto results = co_await resolver.async_resolve(host, service, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) co_return unexpected(open_error(ClientErrorKind::Cancelled, plan, ""));
        if (ec) {
            std::string detail = (via_proxy ? what + ": " : std::string()) + "failed to look up " + host + ": " + ec.message();
            co_return unexpected(open_error(ClientErrorKind::Dns, plan, std::move(detail), ec));
        }
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }

    tcp::socket sock(std::move(home));
    ec = {};
    const tcp::endpoint connected =
        co_await asio::async_connect(sock, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(connect_error(ec, plan.target.redacted, what));
    sock.set_option(tcp::no_delay(true), ec);
    if (ec = register_anew(sock, connected); ec) co_return unexpected(connect_error(ec, plan.target.redacted, what));

    if (via_proxy && plan.target.tls) {
        auto refused = co_await open_tunnel(sock, plan);
        if (refused) co_return unexpected(std::move(*refused));
    }
    if (plan.target.tls) co_return co_await start_tls(std::move(sock), plan.tls, plan.target);
    co_return plain_transport(std::move(sock));
}

using Opened = Expected<std::unique_ptr<Transport>, ClientError>;

// The steps raced against the time limit (optional only because a spawned
// coroutine's result must have an empty state). Runs on a strand of its own:
// the race's two sides cancel each other, and a cancellation that reached
// the connect from another thread while the connect finished would touch a
// socket already gone.
asio::awaitable<std::optional<Opened>> open_within_limit(OpenPlan plan, asio::any_io_executor home) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, plan.deadline);
    auto raced = co_await (open_steps(plan, std::move(home)) || timer.async_wait(asio::use_awaitable));
    std::optional<Opened> out;
    if (raced.index() == 1) {
        out.emplace(unexpected(open_error(ClientErrorKind::Timeout, plan,
                                          "the " + std::string(plan.limit_name) + " limit of " +
                                              limit_text(plan.limit) + " passed while connecting")));
    } else {
        out.emplace(std::move(std::get<0>(raced)));
    }
    co_return out;
}

// The caller's cancellation, handed to the opening's strand. The state it
// posts outlives both the caller's slot and the opening.
struct OpeningCancel {
    explicit OpeningCancel(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
};

struct ForwardCancel {
    std::shared_ptr<OpeningCancel> state;
    void operator()(asio::cancellation_type_t type) const {
        asio::post(state->strand, [st = state, type] { st->signal.emit(type); });
    }
};

}  // namespace

asio::awaitable<Expected<std::unique_ptr<Transport>, ClientError>> open_connection(OpenPlan plan) {
    auto ex = co_await asio::this_coro::executor;
    auto opening = std::make_shared<OpeningCancel>(asio::make_strand(ex));
    asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
    if (caller.slot().is_connected()) caller.slot().emplace<ForwardCancel>(ForwardCancel{opening});
    auto steps = open_within_limit(std::move(plan), ex);
    auto cancelled_by = asio::bind_cancellation_slot(opening->signal.slot(), asio::use_awaitable);
    auto spawned = asio::co_spawn(opening->strand, std::move(steps), cancelled_by);
    std::optional<Opened> opened = co_await std::move(spawned);
    Opened result = std::move(*opened);
    co_return result;
}

}  // namespace strell_core::http::detail
