// The route view of the status record, from the desired state and the
// route preview the telemetry step keeps.

#include <algorithm>
#include <variant>

#include "core/daemon/status_builder.hpp"
#include "core/routing/providers.hpp"

namespace strell_core::daemon {

namespace {

std::optional<std::string> provider_display_name(std::string_view provider_id) {
    if (const routing::ProviderEntry* row = routing::cloud_provider(provider_id))
        return std::string(row->display_name);
    return std::nullopt;
}

// The serving alias of the one installed language model set to serve; none
// with none or several.
std::optional<std::string> single_served_alias(const state::DesiredState& desired) {
    const state::PipelineEntry* found = nullptr;
    for (const state::PipelineEntry& e : desired.pipelines) {
        if (!is_set_to_serve(e)) continue;
        if (found) return std::nullopt;
        found = &e;
    }
    if (!found) return std::nullopt;
    return state::serving_alias(found->pipeline);
}

status::RouteNames route_names(const state::DesiredState& desired) {
    status::RouteNames names;
    names.served_alias = single_served_alias(desired);
    names.provider_name = provider_display_name;
    // Local backups show the name the policy routes them under.
    names.pipeline_alias = [routed = routed_aliases(routed_local_pipelines(desired))](
                               std::string_view pipeline_id) -> std::optional<std::string> {
        auto it = routed.find(std::string(pipeline_id));
        if (it == routed.end()) return std::nullopt;
        return it->second;
    };
    return names;
}

// The preview's marks in the form the view takes: step marks are the
// destination states in their order; model marks name a peer's trouble,
// 255 none.
status::LiveRouteState live_state_of(const RoutePreview& preview) {
    status::LiveRouteState live;
    live.from_rule = preview.from_rule;
    for (std::uint8_t mark : preview.step_marks)
        live.states.push_back(static_cast<status::DestinationState>(std::min<std::uint8_t>(mark, kStepUnknown)));
    for (std::uint8_t mark : preview.model_marks) {
        if (mark <= static_cast<std::uint8_t>(status::PeerTrouble::Silent))
            live.troubles.push_back(static_cast<status::PeerTrouble>(mark));
        else
            live.troubles.push_back(std::nullopt);
    }
    if (preview.state == PreviewState::First && preview.first) live.in_use = preview.first->destination;
    return live;
}

}  // namespace

status::RouteStep cloud_step(std::string_view provider_id, std::string model) {
    status::RouteNames names;
    names.provider_name = provider_display_name;
    return status::cloud_route_step(provider_id, std::move(model), names);
}

status::RouteStep peer_step(std::optional<std::string> model, std::optional<std::string> endpoint) {
    return status::peer_route_step(std::move(model), std::move(endpoint));
}

status::RouteStep route_step_for(const state::DesiredState& desired, const state::Destination& route) {
    return status::route_step_for_destination(route, route_names(desired));
}

std::vector<status::RouteStep> chain_steps(const state::DesiredState& desired,
                                           const state::RoutingPolicyDocument& policy) {
    const status::RouteNames names = route_names(desired);
    std::vector<status::RouteStep> steps{status::route_step_for_destination(policy.default_destination, names)};
    for (status::RouteStep& step : status::backup_route_steps(policy.default_backups, names))
        steps.push_back(std::move(step));
    return steps;
}

std::optional<status::RouteView> build_route_view(const state::DesiredState& working,
                                                  const std::optional<RoutePreview>& preview) {
    std::optional<status::LiveRouteState> live;
    // Without a policy the preview speaks of a route the view does not show.
    if (working.routing_policy && preview && preview->state != PreviewState::None) live = live_state_of(*preview);
    return status::build_route_view(working.routing_policy, working.routing, working.routing_refused, live,
                                    route_names(working));
}

}  // namespace strell_core::daemon
