#pragma once
// The agent's serving-proxy task: the gateway server on the serving port for
// the whole run, fed with the gateway context that the start-up builds from
// the agent's state and the loop keeps current.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "core/daemon/context.hpp"
#include "core/engines/llm/shared.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/watch.hpp"
#include "core/serve/context.hpp"
#include "core/serve/server.hpp"

namespace strell_core::daemon {

// The gateway context for this run: the refused-settings store of the state
// folder (loaded by the serving proxy), the shared routing state, the
// forwarding handler, the sending end of the usage records' queue, the
// engine's key, and the facts of publish_gateway_facts.
std::shared_ptr<serve::GatewayContext> prepare_gateway(const DaemonContext& ctx, std::filesystem::path state_folder,
                                                       runtime::Sender<serve::UsageRecord> usage,
                                                       runtime::BlockingPool* pool);

// Puts the agent's current facts where the router reads them: the device
// id, whether analytics is on, and the routing policy's config version (the
// routing state's channels are apply_routing_state's).
void publish_gateway_facts(serve::GatewayContext& gateway, const DaemonContext& ctx);

// The language-model engine's facts as the gateway reads them, with the key
// the engine takes.
serve::LocalEngine gateway_engine_facts(engines::llm::EngineFacts facts);
// Hands each change the engine tells to the gateway's `local_engine`.
engines::llm::EngineFactsSink engine_facts_to_gateway(runtime::Watch<serve::LocalEngine> local_engine);

// The gateway listeners' connection caps for this process: raises the
// open-file limit as far as it goes, then keeps the caps within it. Worked
// out and logged once.
serve::ConnectionCaps gateway_connection_caps();

// Loads the refused-settings store on the pool, then serves the gateway on
// facts::serve_port() (TARNWICK_SERVE_PORT, 8100) until `stop`; a failed first bind is logged as
// "serving proxy failed", its text is sent to `failure` for the status to
// show, and the agent goes on without its gateway. The pool outlives the run.
boost::asio::awaitable<void> run_serving_proxy(boost::asio::any_io_executor io, runtime::BlockingPool& pool,
                                               std::shared_ptr<const serve::GatewayContext> gateway,
                                               runtime::Watch<bool> lan_bound,
                                               runtime::Watch<std::optional<std::string>> failure,
                                               runtime::CancellationToken stop);

// Starts run_serving_proxy on a strand of `io`.
void start_serving_proxy(boost::asio::any_io_executor io, runtime::BlockingPool& pool,
                         std::shared_ptr<const serve::GatewayContext> gateway,
                         runtime::Watch<std::optional<std::string>> failure, runtime::CancellationToken stop);

}  // namespace strell_core::daemon
