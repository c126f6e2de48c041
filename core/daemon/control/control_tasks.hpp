#pragma once
// The agent's long-running Control tasks, the credential holder and the
// cloud-key task, and the watched values they follow: the current Control
// client, the peer-use switch, the own route and the provider list, which the
// agent's start-up creates and its main loop keeps sending.

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "core/daemon/control/cloud_keys.hpp"
#include "core/daemon/control/credential_holder.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/state/desired.hpp"

namespace strell_core::serve {
struct GatewayContext;
}

namespace strell_core::daemon {

struct ControlTaskChannels {
    ClientWatch clients{nullptr};
    // On while peer features are in use on this device.
    runtime::Watch<bool> peer_use{false};
    KeySetWatch key_set{empty_key_set()};
    RouteWatch personal_route{state::Route{}};
    ProviderListWatch provider_list{std::vector<std::string>{}};
    // Ends the tasks at shutdown.
    runtime::CancellationToken stop;
    CredentialHolderSettings holder;
    CloudKeySettings cloud_keys;
};

// Channels whose tasks stop once the last holder of the result lets go.
std::shared_ptr<ControlTaskChannels> make_control_task_channels(control::SharedControlClient client);

// What the agent works from: while Control no longer knows the device, the
// desired state without routing, routing policy and peer serving.
state::DesiredState working_desired_state(const state::DesiredState& desired, bool removed_from_control);

// Peer serving on, a peer in the own route or the routing policy, or the
// peer-route override set.
bool peer_use_wanted(const state::DesiredState& working);

// Sends the peer-use switch, the own route and the provider list of the
// working view, each only when it differs from the value already there.
void publish_routing_inputs(const ControlTaskChannels& channels, const state::DesiredState& desired,
                            bool removed_from_control);

// Puts the own route in the gateway's settings at once, then spawns the
// credential holder and the cloud-key task, and mirrors each published key
// set into the gateway's credentials.
void start_control_tasks(const boost::asio::any_io_executor& io, const ControlTaskChannels& channels,
                         std::shared_ptr<serve::GatewayContext> gateway);

}  // namespace strell_core::daemon
