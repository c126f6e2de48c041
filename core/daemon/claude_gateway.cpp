/*
 * Runs a loopback HTTP listener while a Claude app is connected and hands accepted connections to
 * the gateway's request handler. sync_claude_gateway decides on each call whether to start, stop
 * or leave the listener, and keeps its handle and the retry time in the context. A start spawns
 * listen_until_stopped, which binds the port, builds the client and inputs the connections share,
 * then accepts until the stop token fires. The handle's shared ended flag is how a later sync
 * learns that a listener finished by itself.
 */
#include "core/daemon/claude_gateway.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/connect/listing.hpp"
#include "core/daemon/agent.hpp"
#include "core/daemon/context.hpp"
#include "core/daemon/gateway_ports.hpp"
#include "core/daemon/serving_proxy.hpp"
#include "core/settings/facts.hpp"
#include "core/http/local_client.hpp"
#include "core/log/log.hpp"
#include "core/settings/paths.hpp"
#include "core/runtime/pool_executor.hpp"
#include "core/runtime/spawn.hpp"
#include "core/serve/connection.hpp"
#include "core/serve/peer_user.hpp"

namespace strell_core::daemon {

namespace {

namespace asio = boost::asio;
namespace anthropic = serve::anthropic;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// Marks the task ended however its coroutine leaves.
struct EndedMark {
    std::shared_ptr<std::atomic<bool>> ended;
    // The release store pairs with the acquire load in ClaudeGatewayTask::finished(), which the
    // main loop may call from another thread.
    ~EndedMark() { ended->store(true, std::memory_order_release); }
};

void not_started(const std::string& error) {
    LOG_WARN(kDaemonTarget, "Claude gateway not started", {"error", error});
}

void accept_failed(const boost::system::error_code& ec) {
    LOG_WARN(anthropic::kGatewayTarget, "Claude gateway couldn't accept a connection", {"error", ec.message()});
}

// The connection's task, with one slot of the listener's cap.
void serve_claude_gateway_connection(tcp::socket socket, std::shared_ptr<const anthropic::ClaudeGatewayInputs> inputs,
                                     serve::ConnectionSlot slot, const ClaudeGatewaySettings& settings) {
    serve::ConnectionRole role;
    // The handler shares ownership of the inputs, so connections still open after the listener has
    // ended keep their client and model watch.
    role.answer = [inputs = std::move(inputs)](serve::Request request) {
        return anthropic::run_claude_gateway(std::move(request), inputs);
    };
    role.task_name = "Claude gateway connection";
    role.log_target = anthropic::kGatewayTarget;
    role.error_message = "Claude gateway connection error";
    role.anthropic = true;
    serve::ServerSettings limits;
    limits.head_time_limit = settings.head_time_limit;
    serve::spawn_http_connection(std::move(socket), std::move(role), std::move(limits), std::move(slot));
}

asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Each connection lands on a strand of its own (not the listener's): its
// task and its socket's own waits then never run at once.
asio::awaitable<void> accept_connections(asio::any_io_executor io, tcp::acceptor& acceptor,
                                         std::shared_ptr<const anthropic::ClaudeGatewayInputs> inputs,
                                         ClaudeGatewaySettings settings) {
    // The smaller limit wins: with 512 in the settings and a cap of 200 from
    // gateway_connection_caps(), there are 200 slots.
    serve::ConnectionSlots slots(std::min(settings.max_connections, gateway_connection_caps().claude));
    for (;;) {
        std::tuple<boost::system::error_code, tcp::socket> accepted = co_await acceptor.async_accept(asio::any_io_executor(runtime::own_strand(io)), kAsTuple);
        const boost::system::error_code ec = std::get<0>(accepted);
        // A stop cancels the pending accept, which then reports operation_aborted; any other error
        // is logged and the accept tried again.
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            accept_failed(ec);
            // A lasting error, such as no free descriptors, would otherwise make this loop spin
            // and flood the log; the default 100 ms keeps it to about ten tries a second.
            co_await pause_for(settings.accept_pause);
            continue;
        }
        tcp::socket socket = std::move(std::get<1>(accepted));
        // Taken before the user check, so a connection from another user also occupies a slot,
        // which is handed on to its refusal.
        std::optional<serve::ConnectionSlot> slot = slots.admit();
        if (!slot) {
            LOG_DEBUG(anthropic::kGatewayTarget, "Claude gateway connection refused: too many open");
            serve::refuse_connection(std::move(socket), true, serve::ServerSettings{}.refusal_linger);
            continue;
        }
        // Failing to switch off Nagle's delay costs only latency, so the connection is served
        // anyway.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        if (!serve::from_own_user(socket)) {
            serve::ServerSettings limits;
            limits.head_time_limit = settings.head_time_limit;
            serve::spawn_other_user_refusal(std::move(socket), std::move(limits), std::move(*slot), true,
                                            anthropic::kGatewayTarget);
            continue;
        }
        serve_claude_gateway_connection(std::move(socket), inputs, std::move(*slot), settings);
    }
}

// Each step runs only if the ones before it succeeded, so ec keeps the first failure, and the log
// names the port with that error.
std::optional<tcp::acceptor> bind_loopback(const asio::any_io_executor& ex, std::uint16_t port) {
    boost::system::error_code ec;
    tcp::acceptor acceptor(ex);
    const tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        not_started("cannot bind the Claude gateway port " + std::to_string(port) + ": " + ec.message());
        return std::nullopt;
    }
    return acceptor;
}

void log_started() { LOG_INFO(kDaemonTarget, "Claude gateway started: a Claude app is connected"); }
void log_stopped() { LOG_INFO(kDaemonTarget, "Claude gateway stopped: no Claude app is connected"); }

// The listener's task, marking its handle ended when it returns.
asio::awaitable<void> listen_until_stopped(asio::any_io_executor io, anthropic::ServedModelsWatch models,
                                           runtime::BlockingPool* pool, ClaudeGatewaySettings settings,
                                           ClaudeGatewayTask task) {
    // Declared before the wait so that it fires after the listener's own frame, with its acceptor,
    // is gone: a sync that sees the flag finds the port released.
    EndedMark mark{task.ended()};
    co_await run_claude_gateway_listener(std::move(io), std::move(models), pool, std::move(settings), task.stop());
}

}  // namespace

asio::awaitable<void> run_claude_gateway_listener(asio::any_io_executor io, anthropic::ServedModelsWatch models,
                                                  runtime::BlockingPool* pool, ClaudeGatewaySettings settings,
                                                  runtime::CancellationToken stop) {
    const std::uint16_t port = facts::claude_gateway_port();
    const std::uint16_t serving = facts::serve_port();
    const auto ex = co_await asio::this_coro::executor;
    std::optional<tcp::acceptor> acceptor = bind_loopback(ex, port);
    if (!acceptor) co_return;
    LOG_DEBUG(anthropic::kGatewayTarget, "Claude gateway bound", {"port", static_cast<unsigned>(port)});
    auto client = http::Client::create(http::local_client_settings());
    if (!client) {
        not_started(client.error().text());
        co_return;
    }
    // One set of inputs serves every connection of this listener. The serving port is fixed in it,
    // so a changed port takes effect only with the next listener.
    auto inputs = std::make_shared<anthropic::ClaudeGatewayInputs>(
        anthropic::ClaudeGatewayInputs{anthropic::claude_upstream_base(serving), std::move(*client), std::move(models), pool});
    // The acceptor goes in by reference and lives in this frame. The combined wait below returns
    // only when both sides have finished, so the reference stays valid; a fired token cancels the
    // accept loop.
    auto accepting = accept_connections(std::move(io), *acceptor, std::move(inputs), std::move(settings));
    auto stopped = stop.cancelled();
    (void)co_await (std::move(accepting) || std::move(stopped));
    boost::system::error_code ignored;
    acceptor->close(ignored);
}

// Calls must not overlap: between finding no task and storing the new one this waits on the pool,
// so a second call in that gap would start a second listener.
asio::awaitable<void> sync_claude_gateway(ClaudeGatewayScope scope, DaemonContext& ctx) {
    const std::filesystem::path connect_dir = paths::connect_state_dir(scope.root);
    auto check = [connect_dir] { return connect::claude_app_connected(connect_dir); };
    bool connected = false;
    try {
        connected = co_await scope.pool.run(std::move(check));
    } catch (const std::exception&) {
        // A check that didn't complete counts as no app connected.
    }
    const runtime::Clock::SteadyTime now = scope.clock.now();
    // Clears an ended listener before anything else looks at the task. With the default hold of 60
    // s, an end noticed at 100 s sets the retry to 160 s: a sync at 159 s returns without
    // starting, one at 160 s starts.
    if (ctx.claude_gateway_task && ctx.claude_gateway_task->finished()) {
        ctx.claude_gateway_task.reset();
        ctx.claude_gateway_retry_at = now + scope.settings.retry_hold;
    }
    if (!connected) {
        if (ctx.claude_gateway_task) {
            // Cancel comes before the reset, since this handle is the context's only way to reach
            // the token. The listener's coroutine holds a copy of its own, so the flag outlives
            // the reset.
            ctx.claude_gateway_task->cancel();
            ctx.claude_gateway_task.reset();
            log_stopped();
        } else {
            // With no app connected the hold-off is dropped, so an app connected later gets its
            // listener at the next sync instead of waiting out the rest.
            ctx.claude_gateway_retry_at.reset();
        }
        co_return;
    }
    if (ctx.claude_gateway_task) co_return;
    if (ctx.claude_gateway_retry_at && now < *ctx.claude_gateway_retry_at) co_return;
    // Settled again at each start: another person's agent may have taken
    // the configured port since this agent's start looked.
    auto choose = [root = scope.root] {
        const std::uint16_t configured =
            facts::port_from_env(facts::kClaudeGatewayPortVar, facts::kDefaultClaudeGatewayPort);
        return choose_listener_port(root, GatewayListener::claude_gateway, configured);
    };
    // Has to finish before the spawn, because the listener reads its port from
    // facts::claude_gateway_port() when it starts; the returned choice isn't used here.
    try {
        (void)co_await scope.pool.run(std::move(choose));
    } catch (const std::exception&) {
        // The port settled before stands.
    }
    // Said before the listener runs, so that its own lines (a port it can't
    // bind) always come after.
    log_started();
    ClaudeGatewayTask task;
    // The listener runs on its own strand, while scope.io is passed on plain so that each
    // connection can have a strand too. The pool travels as a bare pointer and must outlive the
    // listener and its connections.
    runtime::spawn(runtime::own_strand(scope.io), "Claude gateway",
                   listen_until_stopped(scope.io, ctx.served_models, &scope.pool, scope.settings, task));
    ctx.claude_gateway_task = std::move(task);
    ctx.claude_gateway_retry_at.reset();
}

}  // namespace strell_core::daemon
