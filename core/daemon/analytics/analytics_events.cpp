/*
 * Builds the analytics events of the agent and the small fixed vocabularies they report in. Each
 * builder fills a property object and hands it to new_analytics_event; queueing, consent and
 * saving are left to the callers. Values that come in as free text, such as app names and error
 * categories, are checked against fixed lists, while enums and variants are mapped to names. A
 * routing policy is first reduced to RoutingFacts, which both the readiness event and the routing
 * event draw on.
 */
#include "core/daemon/analytics/analytics_events.hpp"

#include <array>

#include "core/json/record.hpp"
#include "core/base/rfc3339.hpp"
#include "core/state/records.hpp"
#include "core/telemetry/analytics.hpp"

namespace strell_core::daemon {

namespace {

constexpr std::array<std::string_view, 4> kReportedApps{"claude", "codex", "opencode", "openwhispr"};
constexpr std::array<std::string_view, 6> kErrorCategories{"timed_out",         "config_changed",
                                                           "no_model_served",   "model_not_offered",
                                                           "config_unreadable", "config_write_failed"};
constexpr std::string_view kUnknownSanitised = "unknown_sanitised";

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view v) {
    for (std::string_view s : set)
        if (s == v) return true;
    return false;
}

// The enum's number is the index into the name table, so the table must list its names in the
// order of the enumerators.
std::string_view action_name(state::OperationAction a) {
    using Names = json::External<state::detail::OperationActionNames>;
    return Names::kinds[static_cast<std::size_t>(a)];
}

std::string_view from_name(state::OperationFrom f) {
    using Names = json::External<state::detail::OperationFromNames>;
    return Names::kinds[static_cast<std::size_t>(f)];
}

// Anything that is neither a device nor a key counts as a peer, so a new kind of destination would
// be reported as "peer" until it gets its own test here.
std::string_view primary_type_of(const state::Destination& d) {
    if (std::holds_alternative<state::DestinationDevice>(d)) return "local";
    if (std::holds_alternative<state::DestinationKey>(d)) return "cloud";
    return "peer";
}

// The generic lambda needs a model member in each alternative of the variant; one without it will
// not compile.
std::string_view model_of(const state::BackupDestination& b) {
    return std::visit([](const auto& v) -> std::string_view { return v.model; }, b);
}

std::uint64_t millis_since_1970(SystemTime t) { return state::unix_millis(t); }

}  // namespace

RoutingFacts routing_facts(const state::RoutingPolicyDocument& policy) {
    RoutingFacts f;
    if (policy.meta) {
        f.config_version = policy.meta->config_version;
        f.operation_id = policy.meta->operation_id;
        f.routing_attempt_id = policy.meta->routing_attempt_id;
        f.workflow_attempt_id = policy.meta->workflow_attempt_id;
    }
    f.primary_type = std::string(primary_type_of(policy.default_destination));
    // The limit applies to positions in the list, before entries without a model are skipped. With
    // six backups of which the second has no model, the first five are looked at and backup_count
    // is 4; the sixth is not moved up to fill the gap.
    const std::size_t counted = std::min(policy.default_backups.size(), kBackupsCounted);
    for (std::size_t i = 0; i < counted; ++i) {
        const state::BackupDestination& b = policy.default_backups[i];
        // An entry without a model sets neither of the flags below, so they describe only backups
        // that were counted.
        if (model_of(b).empty()) continue;
        ++f.backup_count;
        if (std::holds_alternative<state::BackupDevice>(b)) f.has_local_backup = true;
        if (std::holds_alternative<state::BackupPeer>(b)) f.has_peer_backup = true;
    }
    return f;
}

// Returns the entry of the fixed list, not the argument, so the view stays valid after the
// caller's text is gone and unknown wording does not reach the event.
std::string_view error_category_name(std::string_view category) {
    for (std::string_view known : kErrorCategories)
        if (known == category) return known;
    return kUnknownSanitised;
}

telemetry::AnalyticsEnvelope event_strell_setup_opened(const state::SetupAttempt& attempt, SystemTime at) {
    boost::json::object p;
    p["workflow_attempt_id"] = attempt.id;
    p["os_family"] = kOsFamily;
    return telemetry::new_analytics_event("strell_setup_opened", at, std::move(p));
}

telemetry::AnalyticsEnvelope event_device_setup_path_selected(const state::SetupAttempt& attempt,
                                                              std::string_view setup_path, SystemTime at) {
    boost::json::object p;
    p["workflow_attempt_id"] = attempt.id;
    p["setup_path"] = setup_path;
    // A new id for each call, so a user who picks one path and then the other leaves two events
    // that can be told apart within the same attempt.
    p["path_choice_id"] = telemetry::new_event_id();
    return telemetry::new_analytics_event("device_setup_path_selected", at, std::move(p));
}

telemetry::AnalyticsEnvelope event_device_setup_deferred(const state::SetupAttempt& attempt, SystemTime at) {
    boost::json::object p;
    p["workflow_attempt_id"] = attempt.id;
    p["step_id"] = "strell_choose";
    p["defer_action_id"] = telemetry::new_event_id();
    return telemetry::new_analytics_event("device_setup_deferred", at, std::move(p));
}

telemetry::AnalyticsEnvelope event_device_setup_ready(const state::SetupAttempt& attempt, std::string_view setup_path,
                                                      const std::optional<RoutingFacts>& routing, SystemTime at) {
    const std::uint64_t now_ms = millis_since_1970(at);
    boost::json::object p;
    p["setup_path"] = setup_path;
    p["workflow_attempt_id"] = attempt.id;
    // Both times are unsigned, so a wall clock set back during set-up would wrap to a huge number.
    // Started at 5000 and ready at 4000 gives 0; ready at 7500 gives 2500.
    p["elapsed_ms"] = now_ms > attempt.started_ms ? now_ms - attempt.started_ms : std::uint64_t{0};
    // Set-up that began with analytics off may lack its earlier events, and "partial" tells the
    // reader of the data so.
    p["start_coverage"] = attempt.analytics_at_start ? "complete" : "partial";
    // The three routing properties go in together or not at all; a policy without a config version
    // leaves the event without them.
    if (routing && routing->config_version) {
        p["config_version"] = *routing->config_version;
        p["primary_type"] = routing->primary_type;
        p["backup_count"] = routing->backup_count;
    }
    return telemetry::new_analytics_event("device_setup_ready", at, std::move(p));
}

std::optional<telemetry::AnalyticsEnvelope> event_connected_app_change(const connect::AppChange& change) {
    // An app outside the list gives no event at all, unlike an unknown error category, which is
    // replaced by a general name.
    if (!one_of(kReportedApps, change.app)) return std::nullopt;
    boost::json::object p;
    p["change_id"] = change.change_id;
    p["app"] = change.app;
    p["action"] = action_name(change.action);
    p["initiated_from"] = from_name(change.initiated_from);
    // A step is taken as requested unless it holds a StepResolved, and only a resolved one carries
    // an outcome and perhaps an error category.
    std::string_view name = "connected_app_change_requested";
    if (const auto* resolved = std::get_if<connect::StepResolved>(&change.step)) {
        name = "connected_app_change_resolved";
        p["outcome"] = json::name_of(resolved->outcome);
        if (resolved->error_category) p["error_category"] = error_category_name(*resolved->error_category);
    }
    // Dated in whole seconds: the record's time may lie beyond the system
    // clock's range.
    telemetry::AnalyticsEnvelope e = telemetry::new_analytics_event(name, SystemTime{}, std::move(p));
    // Replaces the placeholder time given above. The caller must already have turned away seconds
    // beyond kLastReportableSecond, as report_app_changes does.
    e.occurred_at = format_rfc3339_utc(std::chrono::sys_seconds(std::chrono::seconds(change.at)));
    return e;
}

std::optional<telemetry::AnalyticsEnvelope> event_routing_configuration_applied(
    const state::RoutingPolicyDocument& policy, std::uint64_t apply_duration_ms, SystemTime at) {
    const RoutingFacts f = routing_facts(policy);
    if (!f.config_version) return std::nullopt;
    boost::json::object p;
    p["config_version"] = *f.config_version;
    p["primary_type"] = f.primary_type;
    p["backup_count"] = f.backup_count;
    p["has_local_backup"] = f.has_local_backup;
    p["has_peer_backup"] = f.has_peer_backup;
    p["apply_duration_ms"] = apply_duration_ms;
    // Missing ids are left out of the object rather than written as null.
    if (f.operation_id) p["operation_id"] = *f.operation_id;
    if (f.routing_attempt_id) p["routing_attempt_id"] = *f.routing_attempt_id;
    if (f.workflow_attempt_id) p["workflow_attempt_id"] = *f.workflow_attempt_id;
    return telemetry::new_analytics_event("routing_configuration_applied", at, std::move(p));
}

}  // namespace strell_core::daemon
