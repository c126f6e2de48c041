/*
 * Condenses recent inference figures and device readings into the forms telemetry uses. Stale
 * inference figures are first replaced by defaults that mean "no reading"; metric_map then drops
 * those defaults, so a routing condition finds no signal instead of a false number. The same
 * sample can also be appended to a buffer as JSON.
 */
#include "core/daemon/telemetry/metrics.hpp"

namespace strell_core::daemon {

namespace {
bool fresh(SteadyTime at, SteadyTime now) {
    // Whole seconds are compared: 29.9 s counts as 29 and is fresh, 30 s is stale.
    return routing::whole_seconds_since(at, now) < static_cast<std::uint64_t>(kInferenceFiguresFreshFor.count());
}
}  // namespace

InferenceFigures fresh_inference_figures(const RecentInference& recent, SteadyTime now) {
    InferenceFigures f;
    if (fresh(recent.tokens_at, now)) f.tokens_per_second = recent.tokens_per_second;
    if (recent.ttft_ms && fresh(recent.ttft_at, now)) f.ttft_ms = *recent.ttft_ms;
    // Model and pipeline id share one timestamp, so they appear or go stale together,
    // independently of speed and latency.
    if (fresh(recent.serving_at, now)) {
        f.serving_model = recent.serving_model;
        f.serving_pipeline_id = recent.serving_pipeline_id;
    }
    return f;
}

MetricMap metric_map(const MetricsSample& s) {
    MetricMap m;
    m.emplace("device.cpu_pct", static_cast<double>(s.cpu_usage));
    m.emplace("device.ram_headroom_gb", s.ram_headroom_gb);
    // NaN fails every comparison below, so an unreadable figure stays out.
    if (static_cast<double>(s.temperature_celsius) >= 0)
        m.emplace("device.temp_c", static_cast<double>(s.temperature_celsius));
    if (s.storage_available_gb >= 0) m.emplace("device.disk_free_gb", s.storage_available_gb);
    if (static_cast<double>(s.gpu_usage) >= 0) m.emplace("device.gpu_pct", static_cast<double>(s.gpu_usage));
    if (s.power) m.emplace("device.power", *s.power);
    // Zero is what a stale speed reads as, so it is left out here, whereas a latency of 0 below is
    // kept.
    if (static_cast<double>(s.tokens_per_second) > 0)
        m.emplace("llm.tok_s", static_cast<double>(s.tokens_per_second));
    if (s.ttft_ms >= 0) m.emplace("llm.ttft_ms", s.ttft_ms);
    return m;
}

void write_metrics_sample(const MetricsSample& sample, std::string& buffer) { buffer += json::write_compact(sample); }

}  // namespace strell_core::daemon
