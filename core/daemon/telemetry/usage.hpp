#pragma once
// The gateway's usage records as the main loop takes them in: the per-model
// usage between telemetry passes, the summary of the last request, which
// the metrics sample reports while it is fresh, and each record as Control's
// model-results channel carries it. Everything here runs on the main loop's
// task.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/serve/usage.hpp"
#include "core/state/desired.hpp"
#include "core/state/session.hpp"
#include "core/transport/publish.hpp"

namespace strell_core::daemon {

using SteadyTime = std::chrono::steady_clock::time_point;

// ---- usage records ----

// One finished request's usage, as the gateway sends it to the main loop.
using UsageRecord = serve::UsageRecord;

// Per-model usage between two telemetry passes; the pass reads and resets it.
struct ModelUsage {
    std::uint64_t requests = 0;
    std::uint64_t generated_tokens = 0;
    friend bool operator==(const ModelUsage&, const ModelUsage&) = default;
};

struct UsageTotals {
    std::map<std::string, ModelUsage> by_model;
};

void add_usage_record(UsageTotals& totals, const UsageRecord& record);

// ---- the last request ----

// The latest request's figures, each with the instant it was recorded; the
// metrics sample reports them only while they are fresh. At start-up every
// figure is absent (speed 0).
struct RecentInference {
    float tokens_per_second = 0;
    SteadyTime tokens_at{};
    std::optional<double> ttft_ms;
    SteadyTime ttft_at{};
    std::optional<std::string> serving_model;
    std::optional<std::string> serving_pipeline_id;
    SteadyTime serving_at{};                    // one instant for model and pipeline
    std::optional<std::string> last_placement;  // "local", "peer" or "cloud"
};

// "peer" and "local" are recognised exactly; anything else is a cloud provider.
std::string_view destination_kind(std::string_view destination);

// The id of the installed language-model pipeline with serving settings that
// serves under `alias`; none when there is none, and none with a warning when
// several do, since the report can't tell which one answered.
std::optional<std::string> serving_pipeline_for_alias(const state::DesiredState& desired, std::string_view alias);

// Takes one usage record in; speech-to-text records are ignored. A record for
// another model drops the previous model's speed and first-token time.
void record_inference(RecentInference& recent, const UsageRecord& record, const state::DesiredState& desired,
                      SteadyTime now);

// ---- the model-results channel ----

// One finished request for Control: its counts, times, model and where it
// was served. What was asked and answered never leaves the device: a usage
// record does not hold it.
struct UsagePublication {
    // The model's results key, without the time suffix the publisher adds.
    std::string key;
    transport::ModelResults record;
};

// The publication of `record`, keyed by the location for a request served
// elsewhere and by the serving pipeline's id for a local one. None without a
// session, for a local request no pipeline serves, and for a time the clock
// cannot hold.
std::optional<UsagePublication> publish_usage(const state::DesiredState& desired,
                                              const std::optional<state::Session>& session, const UsageRecord& record);

}  // namespace strell_core::daemon
