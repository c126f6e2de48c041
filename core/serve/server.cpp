/*
 * Listens on the serving port and hands the connections it admits to tasks on a set of connection
 * threads. run_gateway_server binds, then races accept_loop against until_rebind; when the race
 * ends, the listener is closed and the loop binds again or stops. The slots and the connection
 * threads belong to the run and not to one listener, so open connections and their counts carry
 * over from one bind to the next. Apart from that, the code scales the connection caps to the
 * open-file limit.
 */
#include "core/serve/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log/log.hpp"
#include "core/serve/connection.hpp"
#include "core/serve/peer_user.hpp"
#include "core/serve/router.hpp"
#include "core/runtime/interval.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/spawn.hpp"
#include "core/runtime/thread_contexts.hpp"

namespace strell_core::serve {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Makes an accept return its error as a value beside the socket instead of throwing, so
// accept_loop can tell a cancellation from a passing failure.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// ---- binding ----

struct Bound {
    tcp::acceptor acceptor;
    // False also when the LAN was wanted but couldn't be bound; run_gateway_server starts its
    // retry timer on that difference.
    bool lan = false;
};

// Each step runs only while ec is clear, so the first failure is the one returned. The host has to
// be a numeric address, since make_address doesn't resolve names.
Expected<tcp::acceptor, boost::system::error_code> bind_on(const asio::any_io_executor& ex, const std::string& host,
                                                           std::uint16_t port) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) return unexpected(ec);
    tcp::acceptor acceptor(ex);
    const tcp::endpoint ep(address, port);
    acceptor.open(ep.protocol(), ec);
    // Has to come before bind to take effect; on POSIX systems it lets a new bind succeed while
    // old connections still linger on the port.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // Asked once here so that a failure comes back as an error code; the log after the bind uses
    // the form that throws.
    if (!ec) (void)acceptor.local_endpoint(ec);
    if (ec) return unexpected(ec);
    return acceptor;
}

// Step A: the listener for the switch's current value.
Expected<Bound, boost::system::error_code> bind_listener(const asio::any_io_executor& ex, const ServerSettings& s,
                                                         std::uint16_t port, bool peer_serving) {
    if (peer_serving) {
        auto lan = bind_on(ex, s.lan_host, port);
        if (lan) return Bound{std::move(*lan), true};
        LOG_WARN(kServeTarget, "LAN bind failed; serving loopback and retrying", {"port", static_cast<unsigned>(port)},
                 {"host", s.lan_host}, {"error", lan.error().message()});
    }
    // Reached with the switch off or after a failed LAN bind, so an error here means that not even
    // loopback could be bound.
    auto local = bind_on(ex, s.loopback_host, port);
    if (!local) return unexpected(local.error());
    return Bound{std::move(*local), false};
}

// The timer's error goes into ec, so a pause cancelled by a race ends without an exception from
// the wait.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The LAN retry timer's next tick; never without a timer.
asio::awaitable<void> lan_tick(runtime::Interval* interval) {
    if (interval) {
        (void)co_await interval->tick();
        co_return;
    }
    // Nobody else can reach this local Notify, so the wait ends only by cancellation, and
    // until_rebind can race the same three waits with or without a timer.
    runtime::Notify never;
    co_await never.notified();
}

// Accepts connections until cancelled: each under its pool's cap, served by
// its own task.
asio::awaitable<void> accept_loop(runtime::ThreadContexts& loops, tcp::acceptor& acceptor, ConnectionSlots& loopback_slots,
                                  ConnectionSlots& other_slots, std::shared_ptr<const GatewayContext> context,
                                  ServerSettings settings) {
    for (;;) {
        // Each connection lives on one loop of its own thread, with its
        // upstream requests: side by side with the others, and never handed
        // between threads.
        std::tuple<boost::system::error_code, tcp::socket> accepted =
            co_await acceptor.async_accept(loops.next(), kTuple);
        const boost::system::error_code aec = std::get<0>(accepted);
        if (aec == asio::error::operation_aborted) co_return;
        // An error such as running out of file descriptors can recur at once; without the pause
        // the loop would spin and flood the log.
        if (aec) {
            LOG_WARN(kServeTarget, "serving proxy couldn't accept a connection", {"error", aec.message()});
            co_await pause(settings.accept_pause);
            continue;
        }
        tcp::socket socket = std::move(std::get<1>(accepted));
        boost::system::error_code pec;
        const tcp::endpoint remote = socket.remote_endpoint(pec);
        // Typically the peer has already gone; the socket closes as it leaves scope, before a slot
        // is taken.
        if (pec) continue;
        const PeerAddress peer = peer_address_of(remote);
        // A connection that waits for its next request yields its slot.
        std::optional<ConnectionSlot> slot = peer.is_loopback() ? loopback_slots.admit() : other_slots.admit();
        // The pools are separate, so other devices can't use up the places of this computer's own
        // programs. admit() comes back empty only when the pool is full and none of its slots is
        // waiting or reading a body.
        if (!slot) {
            LOG_DEBUG(kServeTarget, "connection refused: too many open", {"peer", peer.to_string()});
            refuse_connection(std::move(socket), false, settings.refusal_linger);
            continue;
        }
        boost::system::error_code nec;
        socket.set_option(tcp::no_delay(true), nec);
        // The refusal takes the slot along, so connections of other users count against the
        // loopback cap until it is released.
        if (peer.is_loopback() && !from_own_user(socket)) {
            spawn_other_user_refusal(std::move(socket), settings, std::move(*slot), false, kServeTarget);
            continue;
        }
        spawn_connection(std::move(socket), peer, context, settings, std::move(*slot));
    }
}

// Returns once the listener is to be bound again: the switch changed to a
// value other than the one bound for, a LAN retry tick, or the stop.
asio::awaitable<void> until_rebind(runtime::Watch<bool> peer_serving, std::uint64_t seen, bool bound_for,
                                   runtime::CancellationToken stop, runtime::Interval* lan_retry) {
    for (;;) {
        auto change = peer_serving.changed(seen);
        auto stopped = stop.cancelled();
        auto ticking = lan_tick(lan_retry);
        auto event = co_await (std::move(change) || std::move(stopped) || std::move(ticking));
        // Index 0 is the switch. A LAN tick or the stop returns at once, and the loop in
        // run_gateway_server finds out which by checking the stop.
        if (event.index() != 0) co_return;
        const auto& now = std::get<0>(event);
        // Moving seen on keeps the next wait from reporting this change again. A newer version can
        // still hold the value bound for, as when the switch goes off and on quickly, and then the
        // listener stays.
        seen = now.version;
        if (*now != bound_for) co_return;
    }
}

}  // namespace

ConnectionCaps caps_within_file_limit(std::uint64_t file_limit, ConnectionCaps wanted) {
    // With 1024 files there is room for (1024 - 128) / 2 = 448 connections. The default caps ask
    // for 1088, so 512 becomes 448 * 512 / 1088 = 210 and 64 becomes 26; rounding down keeps their
    // sum, 446, within the room. At 128 files or fewer the room is 0, without unsigned
    // wrap-around, and each cap becomes 1.
    const std::uint64_t room = (file_limit > kReservedFiles ? file_limit - kReservedFiles : 0) / 2;
    const std::uint64_t asked = std::uint64_t{wanted.loopback} + wanted.other + wanted.claude;
    // The default caps fit from 2304 files on. Caps that are all 0 return here as well, so share
    // never divides by zero.
    if (room >= asked) return wanted;
    auto share = [&](std::size_t cap) {
        return static_cast<std::size_t>(std::max<std::uint64_t>(1, room * cap / asked));
    };
    return ConnectionCaps{share(wanted.loopback), share(wanted.other), share(wanted.claude)};
}

CoreError port_in_use_error(std::uint16_t port) {
    return CoreError::other("serving port " + std::to_string(port) + " is already in use by another process");
}

CoreError cannot_bind_error(std::uint16_t port, const std::string& system_text) {
    return CoreError::other("cannot bind serving port " + std::to_string(port) + ": " + system_text);
}

asio::awaitable<Result<void>> run_gateway_server(asio::any_io_executor io, std::uint16_t port, runtime::Watch<bool> peer_serving,
                                                 runtime::Watch<bool> lan_bound,
                                                 std::shared_ptr<const GatewayContext> context,
                                                 runtime::CancellationToken stop, ServerSettings settings) {
    // The run's own executor serves the acceptor and the timers; accepted sockets get theirs from
    // loops.
    const auto ex = co_await asio::this_coro::executor;
    ConnectionSlots loopback_slots(settings.loopback_connections);
    ConnectionSlots other_slots(settings.other_connections);
    bool first_bind = true;
    std::optional<CoreError> failure;
    runtime::ThreadContexts loops(settings.connection_threads
                                      ? settings.connection_threads
                                      : runtime::worker_threads_for(std::thread::hardware_concurrency()));

    while (!stop.is_cancelled()) {
        // Step A.
        const auto seen = peer_serving.snapshot();
        const bool wanted = *seen;
        auto bound = bind_listener(ex, settings, port, wanted);
        if (!bound) {
            const boost::system::error_code ec = bound.error();
            // Only a failed first bind ends the run. After one success, failures are retried once
            // bind_retry has passed, or sooner if the switch changes.
            if (first_bind) {
                failure = ec == asio::error::address_in_use ? port_in_use_error(port)
                                                            : cannot_bind_error(port, ec.message());
                break;
            }
            LOG_ERROR(kServeTarget, "serving proxy bind failed; retrying", {"port", static_cast<unsigned>(port)},
                      {"error", ec.message()});
            auto retry = pause(settings.bind_retry);
            auto change = peer_serving.changed(seen.version);
            auto stopped = stop.cancelled();
            (void)co_await (std::move(retry) || std::move(change) || std::move(stopped));
            continue;
        }
        first_bind = false;
        tcp::acceptor& acceptor = bound->acceptor;
        lan_bound.send(bound->lan);
        LOG_INFO(kServeTarget, "serving proxy bound", {"port", static_cast<unsigned>(acceptor.local_endpoint().port())},
                 {"lan", bound->lan}, {"peer_serving", wanted});
        // Loopback goes on serving meanwhile; a tick ends the race, and step A then tries the LAN
        // again. The first tick waits a whole period because the LAN bind has only just failed.
        std::optional<runtime::Interval> lan_retry;
        if (wanted && !bound->lan)
            lan_retry.emplace(ex, settings.lan_retry,
                              runtime::IntervalOptions{runtime::MissedTicks::delay, runtime::FirstTick::after_period});

        // Accepting runs on its own, so that no other event ever cancels an
        // accept that has already taken a connection; it ends only when the
        // listener is to be bound again.
        auto accepting = accept_loop(loops, acceptor, loopback_slots, other_slots, context, settings);
        // The || below cancels the loser and resumes only when both have ended, so their
        // references to acceptor and lan_retry stay valid throughout.
        auto rebind = until_rebind(peer_serving, seen.version, wanted, stop,
                                   lan_retry ? &*lan_retry : nullptr);
        (void)co_await (std::move(accepting) || std::move(rebind));
        boost::system::error_code ignored;
        // Frees the port for the next bind; accepted connections have sockets of their own and
        // stay open.
        acceptor.close(ignored);
    }
    // Reached after a stop and after a failed first bind alike, so watchers aren't left with the
    // last bind's value.
    lan_bound.send(false);
    if (failure) co_return unexpected(std::move(*failure));
    co_return Result<void>{};
}

}  // namespace strell_core::serve
