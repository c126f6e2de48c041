/*
 * Turns one desired state into the values the gateway and the other tasks follow. The route
 * inputs, the compiled policy and the allowed origins are updated without waiting. The peer offer
 * then waits for a memory check on the pool, and only afterwards do the offer and the two serving
 * flags go out, so readers can see a new route before the offer that belongs to it.
 */
#include "core/daemon/serving/routing_state.hpp"

#include "core/daemon/serving/local_serving.hpp"
#include "core/log/log.hpp"
#include "core/serve/context.hpp"

namespace strell_core::daemon {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kRoutingStateTarget = "strell_core::daemon::routing_state";

void apply_compiled(routing::SharedCompiledRoute& shared, const state::DesiredState& working, bool apply_policy,
                    std::string_view rejected) {
    std::lock_guard lk(shared.mutex);
    if (apply_policy) {
        if (!working.routing_policy) {
            shared.route.document.reset();
            shared.route.rule_states.clear();
        } else if (auto compiled = routing::compile_routing_policy(shared.route, *working.routing_policy); !compiled) {
            LOG_WARN(kRoutingStateTarget, rejected, {"error", compiled.error().to_string()});
        }
    }
    // Runs whichever way the policy went, even when it was rejected or not compiled again, so the
    // aliases follow the current pipelines while an older policy stays in force.
    shared.route.pipeline_aliases = routed_aliases(routed_local_pipelines(working));
}

}  // namespace

asio::awaitable<void> apply_routing_state(RoutingTargets targets, const state::DesiredState& desired,
                                          bool removed_from_control, bool apply_policy, std::string_view rejected) {
    // Held in the coroutine's frame: the serving flags published after the wait are read from this
    // copy, so they match the route that was compiled before it.
    const state::DesiredState working = working_desired_state(desired, removed_from_control);
    // The route, the key ids and peers in use.
    publish_routing_inputs(targets.channels, desired, removed_from_control);
    apply_compiled(targets.compiled, working, apply_policy, rejected);

    const std::unordered_set<std::string> origins = state::allowed_origins(desired);
    (void)publish_if_changed(targets.gateway.allowed_origins, serve::OriginSet(origins.begin(), origins.end()));

    auto offering = update_peer_offer(targets.pool, desired, targets.root, targets.memory);
    std::set<std::string> offered = co_await std::move(offering);
    serve::PeerOffer offer;
    offer.offered = std::move(offered);
    (void)publish_if_changed(targets.gateway.peer_offer, std::move(offer));

    (void)publish_if_changed(targets.gateway.local_serving, has_local_serving(working));
    (void)publish_if_changed(targets.gateway.peer_serving, working.peer_serving_enabled);
}

}  // namespace strell_core::daemon
