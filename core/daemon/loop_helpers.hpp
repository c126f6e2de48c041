#pragma once
// Small steps of the agent's main loop that keep state between events: the
// connected-tools refresh schedule, names that must be seen twice before the
// loop acts and the JSON form of a captured log record. The usage records
// and the last request's figures are in telemetry/usage.hpp.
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

#include "core/daemon/telemetry/usage.hpp"
#include "core/json/record.hpp"
#include "core/log/capture_layer.hpp"
#include "core/serve/usage.hpp"
#include "core/state/desired.hpp"
#include "core/state/session.hpp"

namespace strell_core::daemon {

// ---- connected-tools refresh ----

inline constexpr std::chrono::seconds kRefreshRetryBase{15};
inline constexpr std::chrono::seconds kRefreshRetryCap{600};
inline constexpr std::uint32_t kRefreshRetryMaxShift = 6;
inline constexpr std::chrono::seconds kRefreshAgainAfter{60};

// How long to wait after `failures` consecutive failed refreshes:
// 15 s shifted left by min(failures, 6), at most 600 s.
std::chrono::seconds refresh_retry_delay(std::uint32_t failures);

// The latest connected-tools list (none before the first refresh) and when
// to refresh it next.
template <class Tool>
struct FetchSchedule {
    std::optional<std::vector<Tool>> tools;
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

// ---- names seen twice ----

using SightingTable = std::unordered_map<std::string, std::uint8_t>;

// Counts the names seen now (forgetting those not seen) and returns the
// byte-wise smallest one seen at least twice in a row, or none.
std::optional<std::string> settled_name(SightingTable& sightings, const std::set<std::string>& seen);

// ---- records sent to Control ----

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
