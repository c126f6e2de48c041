#pragma once
// Small steps of the agent's main loop that keep state between events: the
// summary of the last gateway request, the per-model usage between telemetry
// passes, the connected-tools refresh schedule, the retry times of waiting app
// changes, names that must be seen twice before the loop acts, the model-results key and the JSON form of a captured log record.
// Everything here runs on the main loop's task.

#include <boost/json/value.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json/record.hpp"
#include "core/log/capture_layer.hpp"
#include "core/serve/usage.hpp"
#include "core/state/desired.hpp"
#include "core/state/session.hpp"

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

// ---- connected-tools refresh ----

inline constexpr std::chrono::seconds kRefreshRetryBase{15};
inline constexpr std::chrono::seconds kRefreshRetryCap{600};
inline constexpr std::uint32_t kRefreshRetryMaxShift = 6;
inline constexpr std::chrono::seconds kRefreshAgainAfter{60};

// How long to wait after `failures` consecutive failed refreshes:
// 15 s shifted left by min(failures, 6), at most 600 s.
std::chrono::seconds refresh_retry_delay(std::uint32_t failures);

// The latest connected-tools list and when to refresh it next.
template <class Tool>
struct FetchSchedule {
    std::vector<Tool> tools;
    std::uint32_t failures = 0;  // consecutive failed refreshes
    std::optional<SteadyTime> next;
};

// A failure never stops the refreshes, it only stretches the wait; a success
// refreshes again in a minute when the task asks for it, else not at all.
template <class Tool>
void record_fetch_result(FetchSchedule<Tool>& schedule, std::vector<Tool> tools, bool failed, bool again,
                         SteadyTime now) {
    schedule.tools = std::move(tools);
    if (failed) {
        if (schedule.failures < UINT32_MAX) ++schedule.failures;
        schedule.next = now + refresh_retry_delay(schedule.failures);
    } else {
        schedule.failures = 0;
        schedule.next = again ? std::optional<SteadyTime>(now + kRefreshAgainAfter) : std::nullopt;
    }
}

// ---- waiting app changes ----

// Key text to the instant a waiting change may next be tried.
using ChangeRetryTable = std::unordered_map<std::string, SteadyTime>;

// A change is tried up to this much before its stored instant, so a check
// that comes round a little early doesn't wait a whole further round.
inline constexpr std::chrono::seconds kChangeDueSlack{1};

// "{tool}/{part}/{folder}", an absent part or folder empty.
std::string change_retry_key(std::string_view tool, const std::optional<std::string>& part,
                             const std::optional<std::string>& folder);
bool change_is_due(const ChangeRetryTable& table, const std::string& key, SteadyTime now);

// ---- names seen twice ----

using SightingTable = std::unordered_map<std::string, std::uint8_t>;

// Counts the names seen now (forgetting those not seen) and returns the
// byte-wise smallest one seen at least twice in a row, or none.
std::optional<std::string> settled_name(SightingTable& sightings, const std::set<std::string>& seen);

// ---- keys and records sent to Control ----

// The session's model-results route with every "{mid}" replaced by the
// model, else "vexel/devices/{device id}/models/{model}/results".
std::string model_results_key(const state::Routes& routes, std::string_view device_id, std::string_view model);

// A log record captured from the agent's own logging, for Control.
using Notice = log::LogNotice;

// {"message":..,"severity":..,"category":..}, compact.
std::string write_notice(const Notice& notice);

// The member names of an object, in order, joined by ","; "" for an absent
// value, an array or any other non-object.
std::string join_json_strings(const std::optional<boost::json::value>& value);

}  // namespace strell_core::daemon

template <>
struct strell_core::json::Record<strell_core::log::LogNotice> {
    using T = strell_core::log::LogNotice;
    static constexpr std::string_view name = "Notice";
    static constexpr auto members =
        std::make_tuple(req("message", &T::message), req("severity", &T::severity), req("category", &T::category));
};
