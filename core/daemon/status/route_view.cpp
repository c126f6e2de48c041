/*
 * Builds the ordered list of destinations shown for this device's requests and marks it with live
 * state. build_route_view picks the source, a routing policy or else the personal route, and the
 * step builders turn each destination into a RouteStep, using the optional callbacks in RouteNames
 * for display names. Live state goes on last and is matched to the steps by position, so the order
 * in which steps are added matters.
 */
#include "core/daemon/status/route_view.hpp"
#include "core/base/overload.hpp"

#include <algorithm>
#include <variant>

namespace strell_core::daemon::status {


RouteStep cloud_route_step(std::string_view provider_id, std::string model, const RouteNames& names) {
    RouteStep step;
    step.kind = "cloud";
    // The callback may be unset or may not know the id; either way the raw id is shown.
    std::optional<std::string> display = names.provider_name ? names.provider_name(provider_id) : std::nullopt;
    step.provider = display ? std::move(*display) : std::string(provider_id);
    step.model = std::move(model);
    return step;
}

RouteStep peer_route_step(std::optional<std::string> model, std::optional<std::string> endpoint) {
    RouteStep step;
    step.kind = "peer";
    step.model = std::move(model);
    step.endpoint = std::move(endpoint);
    return step;
}

RouteStep route_step_for_destination(const state::Destination& destination, const RouteNames& names) {
    return std::visit(Overload{
                          [&](const state::DestinationDevice&) {
                              RouteStep step;
                              step.kind = "local";
                              // Stays empty when there is no single served pipeline, so the step
                              // then names no model.
                              step.model = names.served_alias;
                              return step;
                          },
                          [&](const state::DestinationKey& key) {
                              return cloud_route_step(key.provider, key.model, names);
                          },
                          [&](const state::DestinationPeer& peer) {
                              return peer_route_step(peer.model, peer.endpoint);
                          },
                      },
                      destination);
}

std::vector<RouteStep> backup_route_steps(const std::vector<state::BackupDestination>& backups,
                                          const RouteNames& names) {
    std::vector<RouteStep> steps;
    // The cut comes before the empty-model check: with a limit of 2 and three backups whose first
    // has no model, just the second becomes a step.
    const std::size_t tried = std::min(backups.size(), kRouteBackupsTried);
    for (std::size_t i = 0; i < tried; ++i) {
        std::visit(Overload{
                       [&](const state::BackupDevice& device) {
                           if (device.model.empty()) return;
                           RouteStep step;
                           step.kind = "local";
                           step.pipeline_id = device.pipeline_id;
                           std::optional<std::string> alias;
                           // The alias is looked up only for a backup that names a pipeline;
                           // without an id, a callback or a result, the policy's own model name is
                           // used.
                           if (device.pipeline_id && names.pipeline_alias) alias = names.pipeline_alias(*device.pipeline_id);
                           step.model = alias ? std::move(*alias) : device.model;
                           steps.push_back(std::move(step));
                       },
                       [&](const state::BackupKey& key) {
                           if (key.model.empty()) return;
                           steps.push_back(cloud_route_step(key.provider, key.model, names));
                       },
                       [&](const state::BackupPeer& peer) {
                           if (peer.model.empty()) return;
                           steps.push_back(peer_route_step(peer.model, peer.endpoint));
                       },
                   },
                   backups[i]);
    }
    return steps;
}

std::optional<RouteView> build_route_view(const std::optional<state::RoutingPolicyDocument>& policy,
                                          const state::Route& personal_route,
                                          const std::optional<RoutingRefusal>& refused,
                                          const std::optional<LiveRouteState>& live, const RouteNames& names) {
    RouteView view;
    view.refused = refused;
    if (!policy) {
        if (const auto* cloud = std::get_if<state::RouteCloud>(&personal_route)) {
            view.steps.push_back(cloud_route_step(cloud->provider, cloud->model, names));
        } else if (const auto* peer = std::get_if<state::RoutePeer>(&personal_route)) {
            view.steps.push_back(peer_route_step(std::nullopt, peer->addr));
        } else if (!refused) {
            // A local personal route has nothing to show; with a refused policy the view is still
            // returned, without steps, to carry the refusal.
            return std::nullopt;
        }
    } else {
        view.revision = policy->revision;
        if (policy->override) {
            // An override replaces the default and its backups, and the rules flag stays false
            // even if the policy has rules.
            view.steps.push_back(route_step_for_destination(*policy->override, names));
            view.fixed = true;
        } else {
            view.steps.push_back(route_step_for_destination(policy->default_destination, names));
            std::vector<RouteStep> backups = backup_route_steps(policy->default_backups, names);
            view.steps.insert(view.steps.end(), std::make_move_iterator(backups.begin()),
                              std::make_move_iterator(backups.end()));
            view.rules = !policy->rules.empty();
        }
    }

    if (live) {
        // While a rule applies, the states belong to the rule's destinations, not to the steps
        // listed above, so those steps are left unmarked.
        if (live->from_rule) {
            if (live->in_use) view.by_rule = route_step_for_destination(*live->in_use, names);
        } else {
            // The lists can differ in length: with three steps and two states, the third step gets
            // neither state nor trouble.
            const std::size_t shown = std::min(view.steps.size(), live->states.size());
            for (std::size_t i = 0; i < shown; ++i) {
                view.steps[i].now = live->states[i];
                view.steps[i].trouble = i < live->troubles.size() ? live->troubles[i] : std::nullopt;
            }
        }
    }
    return view;
}

}  // namespace strell_core::daemon::status
