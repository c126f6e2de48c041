/*
 * Gathers the route, Control's provider keys, the environment's variables and the engine port into
 * one settings value, and puts it in the watch only when it differs from the one there. The
 * environment and the port are read afresh at each build, so a change in them reaches the watch
 * with the next publish and not by itself.
 */
#include "core/engines/llm/upstream_settings.hpp"

#include "core/engines/llm/backend.hpp"
#include "core/platform/env.hpp"
#include "core/routing/policy.hpp"
#include "core/routing/providers.hpp"

namespace strell_core::engines::llm {

UpstreamSettings build_upstream_settings(const state::Route& route, const ProviderKeys& keys) {
    UpstreamSettings s;
    s.peer_route = routing::peer_route_override();
    s.route = route;
    // A provider's own variable only stands in while Control has given no keys.
    s.env_keys_allowed = !keys.fetched;
    if (s.env_keys_allowed) {
        // Set even when none of the variables is, so an empty map means "looked, found none" and
        // no map means the variables don't count.
        s.env_keys.emplace();
        for (const routing::ProviderEntry& provider : routing::provider_table())
            if (auto key = platform::env_nonempty_text(provider.key_var))
                s.env_keys->insert_or_assign(std::string(provider.key_var), std::move(*key));
    }
    if (!s.peer_route && !keys.fetched) {
        if (const auto* cloud = std::get_if<state::RouteCloud>(&route)) {
            if (const routing::ProviderEntry* provider = routing::cloud_provider(cloud->provider))
                s.api_key = platform::env_nonempty_text(provider->key_var);
        }
    }
    s.provider_keys = keys.keys;
    s.local_port = configured_engine_port();
    return s;
}

bool same_upstream_settings(const UpstreamSettings& a, const UpstreamSettings& b) {
    // Covers each field the build fills in; a field left out here could change without being
    // published.
    return a.local_port == b.local_port && a.env_keys_allowed == b.env_keys_allowed && a.route == b.route &&
           a.provider_keys == b.provider_keys && a.peer_route == b.peer_route && a.api_key == b.api_key && a.env_keys == b.env_keys;
}

bool publish_upstream_settings(const state::Route& route, const ProviderKeys& keys, const UpstreamSettingsWatch& out) {
    UpstreamSettings next = build_upstream_settings(route, keys);
    if (same_upstream_settings(*out.snapshot(), next)) return false;
    out.send(std::move(next));
    return true;
}

}  // namespace strell_core::engines::llm
