/*
 * Assembles the gateway's shared context and runs the gateway server on it. The context is filled
 * first: routing, usage, forwarding, refused settings and the initial engine facts; later changes
 * reach it through its watched values. The server's coroutine then loads the refused settings,
 * starts their refresh as a separate task and serves until it is stopped or fails. A failure is
 * logged and sent on a watch, since nobody awaits the spawned task for its result.
 */
#include "core/daemon/serving_proxy.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "core/connect/used.hpp"
#include "core/daemon/agent.hpp"
#include "core/daemon/serving/local_serving.hpp"
#include "core/daemon/serving/routing_state.hpp"
#include "core/settings/facts.hpp"
#include "core/log/log.hpp"
#include "core/platform/limits.hpp"
#include "core/routing/policy.hpp"
#include "core/runtime/pool_executor.hpp"
#include "core/runtime/spawn.hpp"
#include "core/serve/forward/inference.hpp"
#include "core/serve/forward/translations.hpp"
#include "core/serve/list_fetch.hpp"
#include "core/serve/server.hpp"
#include "core/state/desired.hpp"
#include "core/state/pipeline_ops.hpp"

namespace strell_core::daemon {

namespace asio = boost::asio;

// Returns a context ready to be shared, with its first values already sent. `pool` may be null, in
// which case no app-use hook is set. Otherwise the forwarding setup and the hook keep the bare
// pointer, so the pool has to outlive the gateway.
std::shared_ptr<serve::GatewayContext> prepare_gateway(const DaemonContext& ctx, std::filesystem::path state_folder,
                                                       runtime::Sender<serve::UsageRecord> usage,
                                                       runtime::BlockingPool* pool) {
    auto gateway = std::make_shared<serve::GatewayContext>();
    gateway->routing = ctx.routing;
    routing::GatewayRouting own;
    own.local_port = facts::port_from_env(facts::kLlmBackendPortVar, facts::kDefaultLlmBackendPort);
    own.peer_route = routing::peer_route_override();
    gateway->gateway_routing.send(std::move(own));
    gateway->usage = std::make_shared<const serve::UsageSender>(std::move(usage));
    serve::ForwardingSetup forwarding;
    forwarding.translation = serve::api_translation();
    forwarding.reply_translation = serve::reply_translation();
    forwarding.blocking = pool;
    gateway->inference = std::make_shared<serve::ForwardingInference>(std::move(forwarding));
    gateway->refused = std::make_shared<serve::RefusedSettings>(std::move(state_folder));
    // Names the coding app behind each request; the note itself is written on
    // the pool, off the request's path.
    if (pool)
        gateway->note_app_used = [pool](std::optional<std::string_view> user_agent) {
            connect::note_app_used(user_agent, *pool);
        };
    // Puts a first value in place from empty engine facts, so readers find the engine key before
    // the engine has reported anything.
    gateway->local_engine.send(gateway_engine_facts({}));
    publish_gateway_facts(*gateway, ctx);
    return gateway;
}

// Takes the facts by value so that the port notice can be moved out. The key isn't part of the
// facts and is looked up anew on each call.
serve::LocalEngine gateway_engine_facts(engines::llm::EngineFacts facts) {
    serve::LocalEngine engine;
    engine.configured_port = facts.configured_port;
    engine.port = facts.port;
    engine.key = engines::llm::engine_key();
    engine.port_notice = std::move(facts.port_notice);
    engine.context_of_alias.insert(facts.context_of_alias.begin(), facts.context_of_alias.end());
    return engine;
}

// The returned sink owns its watch handle, so it can be kept and called after this function has
// returned. Facts that equal the last ones sent don't wake the gateway's readers.
engines::llm::EngineFactsSink engine_facts_to_gateway(runtime::Watch<serve::LocalEngine> local_engine) {
    return [local_engine = std::move(local_engine)](engines::llm::EngineFacts facts) {
        (void)publish_if_changed(local_engine, gateway_engine_facts(std::move(facts)));
    };
}

// Both values are sent on every call, changed or not. Without a session the device id is cleared,
// and without a policy, or with one that has no meta, so is the config version; a value from an
// earlier session or policy therefore doesn't linger.
void publish_gateway_facts(serve::GatewayContext& gateway, const DaemonContext& ctx) {
    gateway.device_id.send(ctx.session ? std::optional<std::string>(ctx.session->identity.device_id) : std::nullopt);
    std::optional<std::uint64_t> version;
    if (ctx.desired.routing_policy && ctx.desired.routing_policy->meta)
        version = ctx.desired.routing_policy->meta->config_version;
    gateway.config_version.send(version);
}

namespace {

// The published refused-settings list: fetched now and once a day until the
// gateway stops.
asio::awaitable<void> refresh_until(std::shared_ptr<serve::RefusedSettings> store,
                                    std::shared_ptr<serve::ListFetcher> fetcher, runtime::CancellationToken stop) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto refreshing = serve::refresh_refused_settings_list(std::move(store), std::move(fetcher), {});
    auto stopped = stop.cancelled();
    // The `||` finishes with the first side that completes and cancels the other, so a stop ends
    // the refresh even while it is waiting for its next round.
    co_await (std::move(refreshing) || std::move(stopped));
}

void start_refused_list_refresh(asio::any_io_executor io, std::shared_ptr<serve::RefusedSettings> store,
                                runtime::CancellationToken stop) {
    auto client = serve::list_fetch_client();
    // A client that can't be made costs only the refresh: the gateway goes on with the settings
    // loaded from the files.
    if (!client) {
        LOG_WARN(kDaemonTarget, "refused-settings list not refreshed", {"error", client.error().text()});
        return;
    }
    runtime::spawn(runtime::own_strand(io), "refused settings refresh",
                   refresh_until(std::move(store), serve::http_list_fetcher(std::move(*client)), std::move(stop)));
}

}  // namespace

// Worked out on the first call and fixed for the life of the process; the static's initialisation
// runs once even when several threads arrive together. Later changes to the file limit have no
// effect on the caps.
serve::ConnectionCaps gateway_connection_caps() {
    static const serve::ConnectionCaps caps = [] {
        // The limit has to be raised before it is read, or the caps would be derived from the
        // lower one. With no limit reported, the default caps apply.
        platform::raise_open_file_limit();
        const std::optional<std::uint64_t> limit = platform::open_file_limit();
        const serve::ConnectionCaps within = limit ? serve::caps_within_file_limit(*limit) : serve::ConnectionCaps{};
        LOG_INFO(kDaemonTarget, "gateway connection caps",
                 log::Field::raw("open_files", limit ? std::to_string(*limit) : std::string("unlimited")),
                 {"loopback", static_cast<unsigned long long>(within.loopback)},
                 {"other_devices", static_cast<unsigned long long>(within.other)},
                 {"claude_gateway", static_cast<unsigned long long>(within.claude)});
        return within;
    }();
    return caps;
}

// Runs for as long as the gateway serves. The order matters: the stored refused settings are
// loaded before the refresh task starts on the same store, and both steps come before the first
// request is accepted. `pool` is a reference, so it must live until this coroutine has passed the
// load.
asio::awaitable<void> run_serving_proxy(asio::any_io_executor io, runtime::BlockingPool& pool,
                                        std::shared_ptr<const serve::GatewayContext> gateway,
                                        runtime::Watch<bool> lan_bound,
                                        runtime::Watch<std::optional<std::string>> failure,
                                        runtime::CancellationToken stop) {
    const serve::ConnectionCaps caps = gateway_connection_caps();
    std::shared_ptr<serve::RefusedSettings> store = gateway->refused;
    // Reading the files blocks, so it goes to the pool; the captured pointer keeps the store alive
    // there.
    auto load = [store] { serve::load_refused_settings(*store); };
    try {
        co_await pool.run(std::move(load));
    } catch (const std::exception&) {
        // Starts empty: the files are read again at the next start.
    }
    start_refused_list_refresh(io, store, stop);
    // The configured port, or the one the start took in its place.
    const std::uint16_t port = facts::serve_port();
    runtime::Watch<bool> peer_serving = gateway->peer_serving;
    serve::ServerSettings settings;
    settings.loopback_connections = caps.loopback;
    settings.other_connections = caps.other;
    auto served = co_await serve::run_gateway_server(io, port, peer_serving, lan_bound, gateway, stop, settings);
    if (!served) {
        LOG_ERROR(kDaemonTarget, "serving proxy failed", {"error", served.error().to_string()});
        // The error text goes to whoever watches `failure`; this coroutine then simply ends and
        // doesn't try again.
        failure.send(served.error().to_string());
    }
}

// Returns at once; the server runs as a task on a strand of its own. The gateway and the watches
// are moved into it, but the pool is only referred to and must outlive this call.
void start_serving_proxy(asio::any_io_executor io, runtime::BlockingPool& pool,
                         std::shared_ptr<const serve::GatewayContext> gateway,
                         runtime::Watch<std::optional<std::string>> failure, runtime::CancellationToken stop) {
    runtime::Watch<bool> lan_bound(false);
    runtime::spawn(runtime::own_strand(io), "serving proxy",
                   run_serving_proxy(io, pool, std::move(gateway), std::move(lan_bound), std::move(failure),
                                     std::move(stop)));
}

}  // namespace strell_core::daemon
