/*
 * Turns the routing state into what telemetry reports, along two paths. On the first, rule states
 * are advanced in the compiled route, the active rule and the metric behind it are read, and these
 * are merged with failing destinations and missing backups into one report. On the second,
 * route_preview plans a request without sending it and marks how each candidate would fare. The
 * caller supplies the current time to both, so one tick can use a single instant throughout.
 */
#include "core/daemon/telemetry/routing_status.hpp"

#include <cmath>
#include <mutex>
#include <variant>

namespace strell_core::daemon {

void update_rule_holds(routing::CompiledRoute& compiled, SteadyTime now, const MetricMap& metrics) {
    routing::update_rule_states(compiled, now, metrics);
}

std::optional<RuleStatus> routing_rule_status(const routing::CompiledRoute& compiled, SteadyTime now,
                                              const MetricMap& metrics) {
    if (!compiled.document) return std::nullopt;
    const state::RoutingPolicyDocument& doc = *compiled.document;
    RuleStatus st{doc.policy_id, doc.revision, false, std::nullopt, std::nullopt};
    // An override ends the search before any rule is looked at, so neither an active rule nor a
    // tripping metric is reported with it.
    if (doc.override) {
        st.override_active = true;
        return st;
    }
    // Document order decides: the first active rule is reported and later ones are not examined.
    for (const state::Rule& rule : doc.rules) {
        if (!routing::rule_is_active(compiled, rule, now)) continue;
        st.active_rule_id = rule.id;
        for (const state::Group& group : rule.match.any) {
            // An empty group would pass the loop below with `holds` still true, and `front()` on
            // its empty list would be undefined.
            if (group.all.empty()) continue;
            bool holds = true;
            for (const state::Condition& c : group.all) holds = holds && routing::condition_holds(c, metrics);
            if (!holds) continue;
            // Groups are alternatives, while the conditions inside one must all hold. The first
            // group that holds is represented by its first condition: if a temperature group fails
            // and a group of power and cpu holds, power is reported. An active rule none of whose
            // groups holds on these metrics keeps `tripping` empty.
            const std::string& signal = group.all.front().signal;
            if (auto it = metrics.find(signal); it != metrics.end()) st.tripping = TrippingMetric{signal, it->second};
            break;
        }
        break;
    }
    return st;
}

std::vector<status::FailingDestination> collect_failing_destinations(
    const std::vector<serve::BreakerFailingRecord>& records, SteadyTime now,
    std::chrono::system_clock::time_point wall_now) {
    std::vector<status::FailingDestination> out;
    for (const serve::BreakerFailingRecord& r : records) {
        std::optional<boost::json::object> described = state::describe_destination(r.destination);
        if (!described) continue;
        std::optional<std::uint64_t> since;
        // A steady-clock instant has no calendar time, so its age is taken off the wall clock: a
        // failure 90 s old at wall second 1000 gives 910. An instant ahead of `now` counts as age
        // zero, which keeps the result from lying after `wall_now`.
        const auto age = r.since >= now ? std::chrono::steady_clock::duration::zero() : now - r.since;
        const auto wall_age = std::chrono::duration_cast<std::chrono::system_clock::duration>(age);
        // If the wall clock reads less than the age, the result would be before the epoch and wrap
        // in the unsigned cast, so `since` stays empty.
        if (wall_now.time_since_epoch() >= wall_age) {
            const auto at = wall_now - wall_age;
            since = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count());
        }
        out.push_back(status::FailingDestination{boost::json::value(std::move(*described)), r.rule_id,
                                                 std::string(serve::failure_class_name(r.failure_class)), since});
    }
    return out;
}

std::vector<std::string> find_missing_backups(const state::DesiredState& desired) {
    if (!desired.routing_policy) return {};
    return status::missing_backups(desired.routing_policy->default_backups, [&](std::string_view pipeline_id) {
        // A backup that is listed but not installed counts as missing, just like one with no
        // entry.
        for (const state::PipelineEntry& e : desired.pipelines)
            if (e.installed && state::pipeline_id(e.pipeline) == pipeline_id) return true;
        return false;
    });
}

namespace {
boost::json::value scalar_json(const state::Scalar& v) {
    if (const bool* b = std::get_if<bool>(&v)) return *b;
    // JSON has no form for NaN or infinity, so those become null.
    if (const double* d = std::get_if<double>(&v)) return std::isfinite(*d) ? boost::json::value(*d) : nullptr;
    return boost::json::value(std::get<std::string>(v));
}
}  // namespace

status::RoutingStatusReport build_routing_status_report(const RuleStatus& rule_status,
                                                        std::optional<std::string> last_placement,
                                                        std::vector<status::FailingDestination> failing,
                                                        std::vector<std::string> missing_backups) {
    status::RoutingStatusReport r;
    r.policy_id = rule_status.policy_id;
    r.revision = rule_status.revision;
    r.override_active = rule_status.override_active;
    r.active_rule_id = rule_status.active_rule_id;
    if (rule_status.tripping)
        r.tripping = status::TrippingSignal{rule_status.tripping->signal, scalar_json(rule_status.tripping->value)};
    r.last_placement = std::move(last_placement);
    r.failing_destinations = std::move(failing);
    r.missing_backups = std::move(missing_backups);
    return r;
}

std::optional<status::PeerTrouble> trouble_shown(serve::PeerTrouble mark) {
    switch (mark) {
        case serve::PeerTrouble::None: return std::nullopt;
        case serve::PeerTrouble::Refused: return status::PeerTrouble::Refused;
        case serve::PeerTrouble::Blocked: return status::PeerTrouble::Blocked;
        // Every mark not named above reads as Silent, including one added to the enum later.
        default: return status::PeerTrouble::Silent;
    }
}

RoutePreview route_preview(routing::SharedCompiledRoute& shared, const PreviewInputs& inputs, SteadyTime now) {
    std::optional<routing::CandidatePlan> plan;
    {
        // The lock covers only the making of the plan; filtering and breaker checks work on the
        // local result, so they do not hold up other users of the shared route.
        std::lock_guard lock(shared.mutex);
        plan = routing::route_plan_candidates(shared.route, now);
    }
    RoutePreview preview;
    if (!plan) return preview;

    const std::size_t positions = plan->candidates.size();
    preview.from_rule = plan->rule_id.has_value();
    // Marks are indexed by position in the full candidate list, and dropped candidates keep these
    // initial values. If the middle one of three is filtered out and the others are usable, the
    // marks read serves, unknown, ready.
    preview.step_marks.assign(positions, kStepUnknown);
    preview.model_marks.assign(positions, static_cast<std::uint8_t>(serve::PeerTrouble::None));

    // The same filter placement applies: a candidate it would drop is not
    // evaluated here either.
    std::vector<routing::PlacedDestination> kept = routing::place_candidates(plan->candidates, inputs.settings,
                                                                              plan->rule_id);
    for (routing::PlacedDestination& placed : kept) {
        if (!placed.position || *placed.position >= positions) continue;
        const bool local = std::holds_alternative<routing::LocalTarget>(placed.target);
        // Without a local engine the step stays unknown instead of skipped, and it cannot become
        // the first.
        if (local && !inputs.local_engine) continue;
        const std::size_t at = *placed.position;
        if (const auto* peer = std::get_if<routing::PeerTarget>(&placed.target))
            preview.model_marks[at] = static_cast<std::uint8_t>(serve::peer_trouble(peer->endpoint));

        // The request path's own test: a destination is passed over only
        // while its breaker is open, not for a single failure or trouble.
        if (!serve::breaker_peek(inputs.breaker, serve::breaker_key(placed)) ||
            (local && inputs.engine_port_problem)) {
            preview.step_marks[at] = kStepSkipped;
        } else if (!preview.first) {
            preview.step_marks[at] = kStepServes;
            preview.first_position = at;
            // The move comes last because the peer endpoint, breaker key and position are all read
            // from `placed` before it.
            preview.first = std::move(placed);
        } else {
            preview.step_marks[at] = kStepReady;
        }
    }
    // NoDestination means a plan existed but no candidate was usable, unlike the early return
    // above, where there was no plan.
    preview.state = preview.first ? PreviewState::First : PreviewState::NoDestination;
    return preview;
}

}  // namespace strell_core::daemon
