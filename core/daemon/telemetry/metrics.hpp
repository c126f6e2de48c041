#pragma once
// The metrics sample built at every telemetry tick and published on the
// metrics key, the recent inference figures that go into it, and the metric
// map condensed from it, against which the routing rules' conditions are
// evaluated. The device readings come from the device sampler
// (core/telemetry/gpu_watch); the telemetry step puts them together.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/daemon/telemetry/usage.hpp"
#include "core/daemon/status/routing_report.hpp"
#include "core/json/record.hpp"
#include "core/routing/policy.hpp"
#include "core/state/routing_policy.hpp"
#include "core/telemetry/gpu_watch.hpp"

namespace strell_core::daemon {

// Figures older than this are not reported.
inline constexpr std::chrono::seconds kInferenceFiguresFreshFor{30};

// The device readings (a figure that could not be read is -1, or absent for
// the power source), then the inference figures, the serving address and the
// routing side.
struct MetricsSample : telemetry::DeviceSample {
    float tokens_per_second = 0;
    double ttft_ms = -1;
    std::optional<std::string> serving_model;
    std::optional<std::string> serving_pipeline_id;
    std::optional<std::string> serving_endpoint;
    std::optional<status::RoutingStatusReport> routing;
    std::optional<state::RoutingRefusal> routing_refused;  // left out of the JSON when none
    std::optional<std::string> setup_attempt_id;
    std::optional<std::uint64_t> consent_generation;
};

// What of RecentInference goes into a sample.
struct InferenceFigures {
    float tokens_per_second = 0;
    double ttft_ms = -1;
    std::optional<std::string> serving_model;
    std::optional<std::string> serving_pipeline_id;
    friend bool operator==(const InferenceFigures&, const InferenceFigures&) = default;
};

// A figure counts while fewer than kInferenceFiguresFreshFor whole seconds
// have passed since it was recorded (an instant ahead of `now` is fresh);
// stale ones read as 0, -1 and absent.
InferenceFigures fresh_inference_figures(const RecentInference& recent, SteadyTime now);

using MetricMap = routing::Signals;

// The signals of a sample: cpu and memory headroom always, the others when
// their reading is there (temperature, disk, GPU and latency not negative,
// speed above 0, power known).
MetricMap metric_map(const MetricsSample& sample);

// Appends the sample's compact JSON to `buffer`.
void write_metrics_sample(const MetricsSample& sample, std::string& buffer);

}  // namespace strell_core::daemon

template <>
struct strell_core::json::Record<strell_core::daemon::MetricsSample> {
    using T = strell_core::daemon::MetricsSample;
    static constexpr std::string_view name = "MetricsSample";
    static constexpr auto members = std::make_tuple(
        req("timestamp", &T::timestamp), req("cpu_usage", &T::cpu_usage), req("ram_usage", &T::ram_usage),
        req("ram_headroom_gb", &T::ram_headroom_gb), req("storage_available_gb", &T::storage_available_gb),
        req("temperature_celsius", &T::temperature_celsius), req("gpu_usage", &T::gpu_usage),
        req("battery_percent", &T::battery_percent), opt("power", &T::power),
        req("tokens_per_second", &T::tokens_per_second), req("ttft_ms", &T::ttft_ms),
        opt("serving_model", &T::serving_model), opt("serving_pipeline_id", &T::serving_pipeline_id),
        opt("serving_endpoint", &T::serving_endpoint), opt("routing", &T::routing),
        opt("routing_refused", &T::routing_refused).omit_none(), opt("setup_attempt_id", &T::setup_attempt_id),
        opt("consent_generation", &T::consent_generation));
};
