/*
 * Turns the desired state into the values the background Control tasks watch, and starts those
 * tasks. publish_routing_inputs reduces the state to a working view and sends what follows from it
 * into the channels, where the tasks wait for changes. Results travel the other way on the key-set
 * watch, which mirror_key_set copies into the gateway's credentials.
 */
#include "core/daemon/control/control_tasks.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "core/routing/policy.hpp"
#include "core/runtime/pool_executor.hpp"
#include "core/runtime/spawn.hpp"
#include "core/serve/context.hpp"
#include "core/serve/key_set.hpp"

namespace strell_core::daemon {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

bool policy_uses_peers(const state::RoutingPolicyDocument& policy) {
    auto peer = [](const auto& d) { return std::holds_alternative<state::DestinationPeer>(d); };
    if (!policy.refs.peer_device_ids.empty() || peer(policy.default_destination)) return true;
    if (policy.override && peer(*policy.override)) return true;
    for (const auto& rule : policy.rules)
        if (peer(rule.to)) return true;
    for (const auto& backup : policy.default_backups)
        if (std::holds_alternative<state::BackupPeer>(backup)) return true;
    return false;
}

// An equal value isn't sent because a send wakes the waiters: a woken peer-use wait makes the
// credential holder call off its running pass and begin again.
template <class T>
void send_if_changed(const runtime::Watch<T>& watch, T value) {
    if (*watch.snapshot() != value) watch.send(std::move(value));
}

// The gateway reads the holder's latest set as its credential check.
asio::awaitable<void> mirror_key_set(KeySetWatch key_set, std::shared_ptr<serve::GatewayContext> gateway,
                                     runtime::CancellationToken stop) {
    // Starting from 0 rather than the current version means a set sent between the first send and
    // the wait below isn't missed; at worst the gateway gets the same set twice.
    std::uint64_t seen = 0;
    gateway->credentials.send(serve::credential_holder_from(key_set.get()));
    for (;;) {
        auto changed = key_set.changed(seen);
        auto stopped = stop.cancelled();
        auto next = co_await (std::move(changed) || std::move(stopped));
        if (next.index() == 1) co_return;
        const KeySetWatch::Snapshot& snap = std::get<0>(next);
        seen = snap.version;
        gateway->credentials.send(serve::credential_holder_from(*snap.value));
    }
}

}  // namespace

std::shared_ptr<ControlTaskChannels> make_control_task_channels(control::SharedControlClient client) {
    auto* channels = new ControlTaskChannels;
    channels->clients.send(std::move(client));
    // The deleter cancels the stop token before it frees the channels. start_control_tasks passes
    // the tasks the members and not this pointer, so running tasks don't hold the count above
    // zero.
    return std::shared_ptr<ControlTaskChannels>(channels, [](ControlTaskChannels* c) {
        c->stop.cancel();
        delete c;
    });
}

state::DesiredState working_desired_state(const state::DesiredState& desired, bool removed_from_control) {
    // Works on a copy, so the stored routing stays as it was and counts again once
    // removed_from_control is false.
    state::DesiredState working = desired;
    if (removed_from_control) {
        working.routing = state::Route{};
        working.routing_policy.reset();
        working.peer_serving_enabled = false;
    }
    return working;
}

bool peer_use_wanted(const state::DesiredState& working) {
    return working.peer_serving_enabled || std::holds_alternative<state::RoutePeer>(working.routing) ||
           (working.routing_policy && policy_uses_peers(*working.routing_policy)) ||
           routing::peer_route_override().has_value();
}

void publish_routing_inputs(const ControlTaskChannels& channels, const state::DesiredState& desired,
                            bool removed_from_control) {
    // With removed_from_control set, what goes out is peer use off (unless the peer-route override
    // is set), a default Route and an empty provider list.
    const state::DesiredState working = working_desired_state(desired, removed_from_control);
    send_if_changed(channels.peer_use, peer_use_wanted(working));
    send_if_changed(channels.personal_route, working.routing);
    std::vector<std::string> providers;
    if (working.routing_policy) providers = working.routing_policy->refs.key_ids;
    send_if_changed(channels.provider_list, std::move(providers));
}

void start_control_tasks(const asio::any_io_executor& io, const ControlTaskChannels& channels,
                         std::shared_ptr<serve::GatewayContext> gateway) {
    runtime::spawn(runtime::own_strand(io), "key set mirror", mirror_key_set(channels.key_set, gateway, channels.stop));
    runtime::spawn(runtime::own_strand(io), "credential holder",
                   run_credential_holder(channels.clients, channels.peer_use, channels.key_set, channels.stop,
                                         channels.holder));
    // Runs on the caller, so the route is in place when this function returns, however late the
    // spawned tasks get to run.
    publish_route_before_keys(channels.personal_route, channels.clients.get(), gateway->gateway_routing);
    runtime::Notify rejected = gateway->breaker->auth_notice();
    runtime::spawn(runtime::own_strand(io), "cloud keys",
                   run_cloud_keys(channels.personal_route, channels.provider_list, channels.clients,
                                  std::move(rejected), gateway->gateway_routing, channels.stop, channels.cloud_keys));
}

}  // namespace strell_core::daemon
