#pragma once
// The metrics part of the main loop's telemetry step: the device sample taken
// on the blocking pool with the fresh inference figures and the advertised
// address, then, on the loop's task, the routing state derived from it (rule
// holds, rule status, failing destinations, route preview, missing backups),
// the status rebuild, the metric map for the gateway and the sample's
// publication on the metrics key.
//
// The step keeps nothing between ticks: what it learns goes into
// TelemetryOutputs, which the status snapshot reads, and the gateway's
// watched signals.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/daemon/telemetry/metrics.hpp"
#include "core/daemon/telemetry/reachability.hpp"
#include "core/daemon/telemetry/routing_status.hpp"
#include "core/daemon/serving/serving.hpp"
#include "core/base/error.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/clock.hpp"
#include "core/serve/context.hpp"
#include "core/state/desired.hpp"
#include "core/telemetry/gpu_watch.hpp"

namespace strell_core::daemon {

inline constexpr std::string_view kMetricsTarget = "strell_core::daemon::metrics";
// Failures that count in the failing-destinations list span at least this.
inline constexpr std::chrono::seconds kFailingWindow{180};

// The device sampler, one sample at a time.
struct SharedSampler {
    explicit SharedSampler(telemetry::GpuWatch w) : watch(std::move(w)) {}
    std::mutex mu;
    telemetry::GpuWatch watch;
};

// What the collection job is given, fixed on the loop's task before it starts.
struct CollectInputs {
    InferenceFigures figures;
    bool peer_serving = false;
    std::uint16_t port = 0;
    LanAddressSource lan_address;          // empty: the system's
    std::atomic<bool>* lan_warned = nullptr;  // null: the process's flag
};

// Blocking: the device readings under the sampler's lock, the inference
// figures over them and, while peer serving is on, the address peers reach
// the gateway at.
MetricsSample collect_metrics_sample(SharedSampler& sampler, const CollectInputs& inputs);

// What the step leaves in the agent's state for the status snapshot.
struct TelemetryOutputs {
    std::optional<std::string> lan_api;  // "{serving endpoint}/v1"
    std::optional<status::RoutingStatusReport> routing;
    std::optional<RoutePreview> route_preview;
};

// What the step reads of the agent for the routing side of a sample; lent
// for one step.
struct SampleScope {
    SampleScope(const state::DesiredState& d, routing::SharedCompiledRoute& r, serve::GatewayContext& g)
        : desired(d), routing(r), gateway(g) {}
    const state::DesiredState& desired;
    routing::SharedCompiledRoute& routing;
    serve::GatewayContext& gateway;
    std::optional<std::string> last_placement;  // of the latest request, whatever its age
    bool local_engine = false;                  // a local language model serves
    bool engine_port_problem = false;
    // Set while analytics is on and a set-up attempt is open.
    std::optional<std::string> setup_attempt_id;
    std::optional<std::uint64_t> consent_generation;
};

// Fills the sample's routing side and the outputs from it; returns the
// sample's metric map. `now` on the steady clock, `wall_now` on the system one.
MetricMap finish_sample(MetricsSample& sample, const SampleScope& scope, TelemetryOutputs& out, SteadyTime now,
                        std::chrono::system_clock::time_point wall_now);

// Puts one compact sample on the metrics key; the key's time suffix is taken
// when it is called.
using MetricsPut = std::function<boost::asio::awaitable<Result<void>>(std::string payload)>;

struct MetricsStep {
    // None when it could not be built: the step then fails as a collection
    // that failed.
    std::shared_ptr<SharedSampler> sampler;
    CollectInputs inputs;
    // Rebuilds and publishes the status snapshot.
    std::function<void()> rebuild_status;
    // Absent without a control session: nothing is published.
    MetricsPut publish;
    // Started after each sample collected; absent: none.
    std::optional<ReachabilityWatch> reachability;
    const runtime::Clock* clock = &runtime::real_clock();
};

// Stages six and seven of the step: the sample on the pool, the reachability
// watch started beside the step, then the sample's routing side, the status
// rebuild, the metric map on the gateway's watch (every tick) and the
// publication. A failed collection is logged at debug level and skips the
// rest; a failed put is logged at debug level.
boost::asio::awaitable<void> run_metrics_step(runtime::BlockingPool& pool, MetricsStep step, SampleScope scope,
                                              TelemetryOutputs& out);

}  // namespace strell_core::daemon
