/*
 * Builds one metrics sample in two halves and hands the results on. collect_metrics_sample runs on
 * a pool thread and works from the sampler and a copied CollectInputs; finish_sample runs once the
 * pool job is back and works through the references in SampleScope. run_metrics_step joins the
 * halves. The metric map is taken from the first half, drives the rule holds and rule status, and
 * ends up in the gateway's signals. The sample is serialised last, because finish_sample still
 * fills its routing fields.
 */
#include "core/daemon/telemetry/telemetry_step.hpp"

#include <boost/asio/this_coro.hpp>

#include "core/log/log.hpp"
#include "core/runtime/pool_executor.hpp"

namespace strell_core::daemon {

namespace asio = boost::asio;

MetricsSample collect_metrics_sample(SharedSampler& sampler, const CollectInputs& inputs) {
    MetricsSample sample;
    {
        std::lock_guard lk(sampler.mu);
        // Replaces just the DeviceSample base of the sample; the fields MetricsSample adds are
        // filled below, outside the lock.
        static_cast<telemetry::DeviceSample&>(sample) = telemetry::sample_device_metrics(sampler.watch);
    }
    sample.tokens_per_second = inputs.figures.tokens_per_second;
    sample.ttft_ms = inputs.figures.ttft_ms;
    sample.serving_model = inputs.figures.serving_model;
    sample.serving_pipeline_id = inputs.figures.serving_pipeline_id;
    sample.serving_endpoint =
        lan_address_to_advertise(inputs.peer_serving, inputs.port, inputs.lan_address, inputs.lan_warned);
    return sample;
}

MetricMap finish_sample(MetricsSample& sample, const SampleScope& scope, TelemetryOutputs& out, SteadyTime now,
                        std::chrono::system_clock::time_point wall_now) {
    out.lan_api = sample.serving_endpoint ? std::optional<std::string>(*sample.serving_endpoint + "/v1") : std::nullopt;
    MetricMap map = metric_map(sample);

    std::optional<RuleStatus> rule_status;
    {
        std::lock_guard lk(scope.routing.mutex);
        // The holds move first, under the same lock and with the same instant and map, so the
        // status below never reads holds left from the previous tick.
        update_rule_holds(scope.routing.route, now, map);
        rule_status = routing_rule_status(scope.routing.route, now, map);
    }
    std::vector<status::FailingDestination> failing =
        collect_failing_destinations(serve::breaker_snapshot(*scope.gateway.breaker, kFailingWindow, now), now, wall_now);

    // PreviewInputs keeps a reference to the settings, so this named copy has to outlive the
    // route_preview call.
    const routing::GatewayRouting settings = scope.gateway.gateway_routing.get();
    PreviewInputs preview_inputs{settings, *scope.gateway.breaker, scope.local_engine, scope.engine_port_problem};
    out.route_preview = route_preview(scope.routing, preview_inputs, now);

    std::vector<std::string> missing = find_missing_backups(scope.desired);
    if (rule_status)
        sample.routing =
            build_routing_status_report(*rule_status, scope.last_placement, std::move(failing), std::move(missing));
    sample.routing_refused = scope.desired.routing_refused;
    sample.setup_attempt_id = scope.setup_attempt_id;
    // The consent generation goes out only together with an attempt id.
    sample.consent_generation = scope.setup_attempt_id ? scope.consent_generation : std::nullopt;
    out.routing = sample.routing;
    return map;
}

asio::awaitable<void> run_metrics_step(runtime::BlockingPool& pool, MetricsStep step, SampleScope scope,
                                       TelemetryOutputs& out) {
    std::shared_ptr<SharedSampler> sampler = step.sampler;
    const CollectInputs inputs = step.inputs;
    // The job owns its copies, and its shared pointer keeps the sampler alive for as long as the
    // pool thread uses it.
    auto job = [sampler, inputs] { return collect_metrics_sample(*sampler, inputs); };
    std::optional<MetricsSample> collected;
    // This text stands when there is no sampler, since the try block then does nothing.
    std::string failure = "the device sampler could not be built";
    try {
        if (sampler) {
            MetricsSample got = co_await pool.run(std::move(job));
            collected.emplace(std::move(got));
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!collected) {
        // finish_sample has not run here, so the rebuilt status still sees the outputs of the last
        // good tick, and the gateway gets no new map.
        LOG_DEBUG(kMetricsTarget, "metrics collect task failed", {"error", failure});
        if (step.rebuild_status) step.rebuild_status();
        co_return;
    }
    if (step.reachability) {
        const auto ex = co_await asio::this_coro::executor;
        start_reachability_watch(runtime::own_strand(ex), *step.reachability);
    }
    MetricsSample& sample = *collected;
    // Read after the pool wait, so holds and breaker failures are judged at the time the sample is
    // finished.
    const SteadyTime now = step.clock->now();
    MetricMap map = finish_sample(sample, scope, out, now, step.clock->system_now());
    if (step.rebuild_status) step.rebuild_status();
    // Every tick, changed or not: the gateway judges rules by the latest.
    scope.gateway.signals.send(std::move(map));
    if (!step.publish) co_return;
    std::string payload;
    payload.reserve(128);
    write_metrics_sample(sample, payload);
    Result<void> put = co_await step.publish(std::move(payload));
    if (!put) LOG_DEBUG(kMetricsTarget, "metrics publish failed", {"error", put.error().to_string()});
}

}  // namespace strell_core::daemon
