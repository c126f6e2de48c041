#pragma once
// Keeps what the gateway and the agent's other tasks follow in line with the
// desired state: the compiled routing policy and its local aliases, and the
// watched values for the route, the policy's key ids, the allowed browser
// origins, the peer offer, local serving, peers in use and peer serving.
// While Control no longer knows the device, routing, the policy and peer
// serving count as absent and off; desired.json keeps them.
//
// Each watched value is sent only when it changes, so its readers wake only
// on a real change. The compiled policy's mutex is held for the compile and
// the alias set only, never across a wait.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string_view>

#include "core/daemon/control/control_tasks.hpp"
#include "core/daemon/serving/serving.hpp"
#include "core/routing/policy.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/watch.hpp"
#include "core/state/desired.hpp"

namespace strell_core::serve {
struct GatewayContext;
}

namespace strell_core::daemon {

inline constexpr std::string_view kPolicyRejected = "routing policy rejected; keeping the last good policy";

// Where the routing state goes; every member outlives the call.
struct RoutingTargets {
    routing::SharedCompiledRoute& compiled;
    const ControlTaskChannels& channels;  // route, key ids, peers in use
    serve::GatewayContext& gateway;       // origins, peer offer, local serving, peer serving
    runtime::BlockingPool& pool;          // for the peer offer's resident check
    std::filesystem::path root;
    MemorySource memory;                  // unset: the computer's own
};

// With `apply_policy` the policy in force is compiled again (dropped when
// there is none); one that fails now keeps the last good one and logs
// `rejected` with the error.
boost::asio::awaitable<void> apply_routing_state(RoutingTargets targets, const state::DesiredState& desired,
                                                 bool removed_from_control, bool apply_policy,
                                                 std::string_view rejected = kPolicyRejected);

// Replaces the watch's value only when `value` differs, so that receivers
// wake only on a real change. True when it replaced it.
template <class T>
bool publish_if_changed(const runtime::Watch<T>& watch, T value) {
    if (*watch.snapshot() == value) return false;
    watch.send(std::move(value));
    return true;
}

}  // namespace strell_core::daemon
