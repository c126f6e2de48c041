#pragma once
// The cloud-key task: asks Control for the key of every cloud provider the
// organisation's routing policy refers to, keeps the answers, and hands a
// copy to the forwarding only through the upstream settings. It fetches at
// start, every refresh period, whenever the own route, the provider list or
// the Control client changes, and at once when a provider refused a key.
//
// Keys are secrets: they are never logged.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/daemon/control/credential_holder.hpp"
#include "core/engines/llm/upstream_settings.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/watch.hpp"
#include "core/state/routing_destination.hpp"

namespace strell_core::daemon {

inline constexpr std::string_view kCloudKeysTarget = "strell_core::daemon::cloud_keys";

using RouteWatch = runtime::Watch<state::Route>;
// The key ids of the applied routing policy's refs; empty without a policy.
using ProviderListWatch = runtime::Watch<std::vector<std::string>>;

struct CloudKeySettings {
    std::chrono::milliseconds refresh{std::chrono::minutes(10)};
};

// One pass over `providers`, one request at a time: a key read is stored, a
// 401/403/404 removes the provider's key, a 503 keeps it silently, anything
// else keeps it with the warning "provider key fetch failed; keeping current
// key". Nothing without an identity.
boost::asio::awaitable<void> fetch_provider_keys(control::SharedControlClient client,
                                                 std::vector<std::string> providers,
                                                 engines::llm::ProviderKeys& keys);

// The own route with the keys of no provider yet, as the task's first pass
// publishes it: sent before the task starts, so that the gateway routes by
// the stored route from its first request.
void publish_route_before_keys(const RouteWatch& route, const control::SharedControlClient& client,
                               const engines::llm::UpstreamSettingsWatch& upstream);

// The task until `stop`. `key_rejected` is the breaker's signal that a
// provider refused the key it was sent.
boost::asio::awaitable<void> run_cloud_keys(RouteWatch route, ProviderListWatch providers, ClientWatch clients,
                                            runtime::Notify key_rejected, engines::llm::UpstreamSettingsWatch upstream,
                                            runtime::CancellationToken stop, CloudKeySettings settings = {});

}  // namespace strell_core::daemon
