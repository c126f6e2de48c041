/*
 * Folds an agent configuration sent as JSON into the desired state, and keeps the stored session
 * in step. fold_agent_config judges the document before it writes, so an error leaves the desired
 * state untouched, while refused routing is recorded and the other settings still apply.
 * on_agent_config_update rebuilds the session from a configuration and tells whether to reconnect.
 * apply_registration_settings runs the settings kept in the session since registration as an
 * update command, then saves the session without them.
 */
#include "core/daemon/deploy/agent_config.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/log/log.hpp"
#include "core/settings/paths.hpp"
#include "core/routing/policy.hpp"
#include "core/state/routing_destination.hpp"
#include "core/state/routing_policy.hpp"
#include "core/transport/identity_template.hpp"

namespace strell_core::daemon {

namespace {

constexpr std::string_view kConfigTarget = "strell_core::daemon::agent_config";

// The value at a path of member names (a JSON pointer into objects); none
// where a step is missing or not an object.
const boost::json::value* at_path(const boost::json::value& doc, std::initializer_list<std::string_view> path) {
    const boost::json::value* v = &doc;
    for (std::string_view name : path) {
        const auto* obj = v->if_object();
        if (!obj) return nullptr;
        v = obj->if_contains(name);
        if (!v) return nullptr;
    }
    return v;
}

// Boost.JSON parses 30 as an int64 and uses uint64 only for numbers above that type's range, so
// both are accepted. A negative number, 30.0 (a double) or a string gives none.
std::optional<std::uint64_t> as_unsigned(const boost::json::value& v) {
    if (v.is_uint64()) return v.as_uint64();
    if (v.is_int64() && v.as_int64() >= 0) return static_cast<std::uint64_t>(v.as_int64());
    return std::nullopt;
}

// Only a literal true counts: a missing member, null, 1 or "true" reads as false.
bool flag_at(const boost::json::value& doc, std::initializer_list<std::string_view> path) {
    const boost::json::value* v = at_path(doc, path);
    return v && v->is_bool() && v->as_bool();
}

// What the configuration asks of routing and the policy, judged before
// anything changes.
struct RoutingAsk {
    std::optional<state::Route> routing;
    bool policy_present = false;
    std::optional<state::RoutingPolicyDocument> policy;  // none with policy_present: clear it
    std::optional<std::string> refusal;
};

// Stops at the first refusal, routing before policy. A null routing asks for nothing, whereas a
// null routing_policy is a request of its own.
RoutingAsk read_routing_ask(const boost::json::value& config) {
    RoutingAsk ask;
    if (const boost::json::value* routing = at_path(config, {"routing"}); routing && !routing->is_null()) {
        auto route = state::route_from_value(*routing);
        if (!route) {
            ask.refusal = "invalid routing: " + route.error().text();
            return ask;
        }
        ask.routing = std::move(*route);
    }
    if (const boost::json::value* policy = at_path(config, {"routing_policy"})) {
        ask.policy_present = true;
        if (!policy->is_null()) {
            auto document = state::routing_policy_from_value(*policy);
            if (!document) {
                ask.refusal = "invalid routing_policy: " + document.error().text();
                return ask;
            }
            if (auto valid = routing::validate_routing_policy(*document); !valid) {
                ask.refusal = "invalid routing_policy: " + valid.error().to_string();
                return ask;
            }
            ask.policy = std::move(*document);
        }
    }
    return ask;
}

}  // namespace

Result<FoldResult> fold_agent_config(state::DesiredState& desired, const boost::json::value& config) {
    RoutingAsk ask = read_routing_ask(config);
    // Read from the raw document, since a refused policy leaves no parsed one to take it from; it
    // is stored with the refusal.
    std::optional<std::string> revision;
    if (const boost::json::value* r = at_path(config, {"routing_policy", "revision"}); r && r->is_string())
        revision = std::string(r->as_string());

    std::optional<std::uint64_t> interval;
    if (const boost::json::value* v = at_path(config, {"telemetry", "interval_seconds"}); v && !v->is_null()) {
        interval = as_unsigned(*v);
        if (!interval)
            return unexpected(CoreError::invalid_command("telemetry.interval_seconds must be a non-negative integer"));
    }

    const bool routing_present = at_path(config, {"routing"}) != nullptr;
    if (ask.refusal) {
        // Routing and policy stand or fall together: a valid route next to a bad policy isn't
        // applied either, and both keep their earlier values. The text is copied because the
        // result takes it below.
        desired.routing_refused = state::RoutingRefusal{revision, *ask.refusal};
    } else {
        if (ask.routing) desired.routing = std::move(*ask.routing);
        if (ask.policy_present) desired.routing_policy = std::move(ask.policy);
        // A routing of null changes no route yet still clears an earlier refusal, as
        // routing_present only asks whether the member is there.
        if (routing_present || ask.policy_present) desired.routing_refused.reset();
    }
    // A missing interval keeps the earlier one, but the flags and the generation follow the
    // document: leave out peer_serving and peer serving goes off.
    if (interval) desired.telemetry_interval_secs = interval;
    desired.peer_serving_enabled = flag_at(config, {"peer_serving", "enabled"});
    desired.analytics_enabled = flag_at(config, {"analytics", "enabled"});
    const boost::json::value* generation = at_path(config, {"analytics", "generation"});
    desired.analytics_generation = generation ? as_unsigned(*generation) : std::nullopt;

    FoldResult r;
    r.text = "agent config updated";
    r.refusal = std::move(ask.refusal);
    r.agent_config = config;
    return r;
}

bool on_agent_config_update(const std::filesystem::path& root, boost::json::value& config,
                            std::optional<state::Session>& session) {
    if (!session) {
        LOG_WARN(kConfigTarget, "agent config update without a session; ignored");
        return false;
    }
    transport::templated_identity(config, session->identity);
    if (config.is_null()) config = boost::json::object();
    // Replaces whatever identity the document carries with the one in use, so an update doesn't
    // bring in another.
    if (auto* obj = config.if_object()) (*obj)["identity"] = state::identity_json(session->identity);

    auto fresh = state::session_from_config(config);
    if (!fresh) {
        LOG_WARN(kConfigTarget, "agent config rejected", {"error", fresh.error().to_string()});
        return false;
    }
    // Registration settings not yet applied stay for the next start.
    fresh->first_config = session->first_config;
    // Has to be compared before the old session is overwritten. A change elsewhere in the document
    // is saved and applied but returns false, as the failures do.
    const bool reconnect = fresh->transport != session->transport || fresh->routes != session->routes;
    // Disk comes before memory: when the save fails, the running session stays the old one.
    if (auto saved = state::save_session(paths::session_file(root), *fresh); !saved) {
        LOG_ERROR(kConfigTarget, "session save failed", {"error", saved.error().to_string()});
        return false;
    }
    session = std::move(*fresh);
    LOG_INFO(kConfigTarget, "agent config applied", {"reconnect", reconnect});
    return reconnect;
}

std::optional<state::DesiredState> apply_registration_settings(const std::filesystem::path& root,
                                                               state::Session& session,
                                                               const state::DesiredState& desired) {
    if (!session.first_config) return std::nullopt;
    boost::json::value settings = std::move(*session.first_config);
    // A moved-from optional still counts as holding a value, so the reset is what marks the
    // settings as taken. The payload below gets a copy, which lets the original go back if nothing
    // was applied.
    session.first_config.reset();

    const state::CommandPayload payload{state::CommandType::UpdateAgentConfig, state::AgentConfigOnly{settings}};
    auto folded = apply_command_and_persist(desired, payload, root);
    std::optional<state::DesiredState> applied;
    if (!folded) {
        if (!folded.error().refused) {
            // Nothing was applied: the settings wait in session.json for the next start.
            session.first_config = std::move(settings);
            LOG_WARN(kConfigTarget, "settings sent at registration not applied", {"error", folded.error().text});
            return std::nullopt;
        }
        // A refusal goes on to the save below, so the refused settings leave the session and
        // aren't tried again; the function then returns none.
        LOG_WARN(kConfigTarget, "settings sent at registration not applied", {"error", folded.error().text});
    } else {
        if (folded->result.refusal)
            LOG_WARN(kConfigTarget, "the routing sent at registration was refused", {"reason", *folded->result.refusal});
        LOG_INFO(kConfigTarget, "settings sent at registration applied");
        applied = std::move(folded->desired);
    }
    // Comes after the command has been applied and persisted: if the process ends between the two,
    // the settings are still in the session file and are applied a second time, not lost. A failed
    // save doesn't alter what is returned.
    if (auto saved = state::save_session(paths::session_file(root), session); !saved)
        LOG_WARN(kConfigTarget, "session save failed; the registration's settings apply again next time",
                 {"error", saved.error().to_string()});
    return applied;
}

}  // namespace strell_core::daemon
