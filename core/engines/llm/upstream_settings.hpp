#pragma once
// The gateway's forwarding settings as one watch value: the engine port, the
// own route and the peer-route override, the provider keys Control handed
// out and, until Control has handed out any, the own cloud route's key from
// its provider's variable. The forwarding reads them for every request; the
// cloud-key task republishes them whenever its inputs change.

#include <map>
#include <string>

#include "core/routing/placement.hpp"
#include "core/runtime/watch.hpp"
#include "core/state/routing_destination.hpp"

namespace strell_core::engines::llm {

using UpstreamSettings = routing::GatewayRouting;
using UpstreamSettingsWatch = runtime::Watch<UpstreamSettings>;

// The provider keys the cloud-key task holds: key id to key, and whether they
// come from Control (the device has an identity), after which the providers'
// own key variables no longer stand in.
struct ProviderKeys {
    std::map<std::string, std::string> keys;
    bool fetched = false;
};

// The settings these inputs and the environment give.
UpstreamSettings build_upstream_settings(const state::Route& route, const ProviderKeys& keys);

// Builds the settings and stores them when they differ from the current ones,
// whether or not anything reads them yet; equal settings wake nobody. True
// when they were stored.
bool publish_upstream_settings(const state::Route& route, const ProviderKeys& keys, const UpstreamSettingsWatch& out);

bool same_upstream_settings(const UpstreamSettings& a, const UpstreamSettings& b);

}  // namespace strell_core::engines::llm
