#pragma once
// What the agent does with its analytics: the consent rule, keeping both
// queues to the registration and consent of the moment, draining the
// gateway's events into the persisted queue, turning coding-app changes into
// events, publishing the queue on the analytics key and sending again what
// may have been lost with a connection. All of it runs on the main loop's
// turn, on state the loop lends for the call.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connect/app_change.hpp"
#include "core/base/error.hpp"
#include "core/runtime/clock.hpp"
#include "core/serve/outcome.hpp"
#include "core/state/desired.hpp"
#include "core/state/session.hpp"
#include "core/state/setup_attempt.hpp"
#include "core/telemetry/analytics.hpp"

namespace strell_core::daemon {

inline constexpr std::string_view kAnalyticsSteps = "strell_core::daemon::analytics";
// The last second of the year 9999: app-change records dated later are not reported.
inline constexpr std::uint64_t kLastReportableSecond = 253'402'300'799;

// The agent's analytics and what they are judged by, lent for one step.
struct AnalyticsScope {
    telemetry::AnalyticsState& state;
    std::optional<state::SetupAttempt>& attempt;
    serve::GatewayAnalytics& queue;
    const state::DesiredState& desired;
    const std::optional<state::Session>& session;
    bool removed_from_control = false;
    bool headless = true;
    std::filesystem::path root;
    const runtime::Clock* clock = &runtime::real_clock();
};

// Analytics is on inside the desktop application, for a loaded session of a
// device Control still knows, enabled with a consent generation: that
// generation, else none.
std::optional<std::uint64_t> analytics_consent(bool headless, bool removed_from_control,
                                               const std::optional<state::Session>& session,
                                               const state::DesiredState& desired);
std::optional<std::uint64_t> analytics_consent(const AnalyticsScope& scope);

// The registration's device id, while a session is loaded.
std::optional<std::string> session_device(const std::optional<state::Session>& session);

// Keeps both queues to the current registration and consent: a new
// registration starts from nothing, events of another generation go, off
// empties everything; a change is logged once and saved. Ends by keeping the
// open set-up attempt's device in line.
void prune_analytics(AnalyticsScope& scope);

// Moves the gateway's events into the persisted queue while analytics is on,
// else drops them; true when any moved (the caller saves).
bool flush_analytics(AnalyticsScope& scope);

// The coding-app change records given, and those captured in this process
// for this data root, as events while analytics is on; true when any was
// queued (the caller saves).
bool report_app_changes(AnalyticsScope& scope, std::vector<connect::AppChange> records);

// After a lost connection: what went out just before goes again.
void resend_after_reconnect(AnalyticsScope& scope);

// Puts one message's compact JSON on the analytics key.
using AnalyticsPut = std::function<boost::asio::awaitable<Result<void>>(std::string payload)>;

// Up to ten messages from the front of the queue, one put at a time; a
// failed put keeps its events and the rest for the next tick. Saves once
// when any message went.
boost::asio::awaitable<void> deliver_analytics(AnalyticsScope& scope, AnalyticsPut put);

}  // namespace strell_core::daemon
