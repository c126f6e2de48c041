/*
 * Works out where a request may be sent, as an ordered list of destinations with their targets, or
 * a refusal. With a policy document, route_plan_candidates picks candidates from the override, the
 * first active rule or the default route, and place_candidates keeps those that resolve to a port,
 * an endpoint or a provider with a key. Without one, own_route_placement reads just the settings.
 * route_placement ties these together and holds the shared lock while it uses the compiled policy,
 * whose rule states it updates before planning.
 */
#include "core/routing/placement.hpp"
#include "core/base/overload.hpp"

#include <limits>

#include "core/log/log.hpp"
#include "core/platform/env.hpp"

namespace strell_core::routing {

namespace {

constexpr std::string_view kRoutingTarget = "strell_core::routing";

// A peer is asked for its own model when it names one.
RouteCandidate candidate_for(const state::Destination& d, std::optional<std::string> model_override = std::nullopt) {
    // The peer's model replaces even an override that was passed in. A key destination needs none,
    // as its model travels in the destination itself.
    if (const auto* peer = std::get_if<state::DestinationPeer>(&d); peer && !peer->model.empty())
        model_override = peer->model;
    return RouteCandidate{d, std::move(model_override)};
}

state::Destination chain_destination(const state::ChainDestination& c) {
    if (const auto* key = std::get_if<state::ChainKey>(&c))
        return state::DestinationKey{key->key_id, key->provider, key->model};
    // A chain entry that isn't a key stands for this device.
    return state::DestinationDevice{};
}

std::optional<std::string> key_for(const state::DestinationKey& key, const ProviderEntry& provider,
                                   const GatewayRouting& settings) {
    // An empty stored key counts as missing, so the lookup moves on to the environment.
    if (auto it = settings.provider_keys.find(key.key_id); it != settings.provider_keys.end() && !it->second.empty())
        return it->second;
    if (!settings.env_keys_allowed) return std::nullopt;
    // When env_keys is set it replaces the process environment entirely: a variable missing from
    // the map is not looked up in the process.
    if (!settings.env_keys) return platform::env_nonempty_text(provider.key_var);
    if (auto it = settings.env_keys->find(provider.key_var); it != settings.env_keys->end()) return it->second;
    return std::nullopt;
}

PlacedDestination local_fallback(const GatewayRouting& settings) {
    return PlacedDestination{state::DestinationDevice{}, std::nullopt, std::nullopt,
                             LocalTarget{settings.local_port}, std::nullopt};
}

}  // namespace

bool is_personal_policy(const CompiledRoute& compiled) {
    return compiled.document && compiled.document->policy_id == kPersonalPolicyId;
}

std::optional<std::vector<RouteCandidate>> default_candidates(const CompiledRoute& compiled) {
    // The one case without a result; with a document the list holds at least the default
    // destination.
    if (!compiled.document) return std::nullopt;
    const state::RoutingPolicyDocument& doc = *compiled.document;
    std::vector<RouteCandidate> out;
    out.push_back(candidate_for(doc.default_destination));
    const std::size_t tried = std::min(doc.default_backups.size(), kBackupsTried);
    // The limit counts backups in the document, not those added, so one without a model still uses
    // up a try. It leaves no gap in the result, though: with the first backup skipped, the second
    // becomes candidate 1.
    for (std::size_t i = 0; i < tried; ++i) {
        std::visit(Overload{
                       [&](const state::BackupKey& b) {
                           if (b.model.empty()) return;
                           out.push_back(candidate_for(state::DestinationKey{b.key_id, b.provider, b.model}));
                       },
                       [&](const state::BackupPeer& b) {
                           if (b.model.empty()) return;
                           out.push_back(candidate_for(state::DestinationPeer{b.device_id, b.model, b.endpoint}));
                       },
                       [&](const state::BackupDevice& b) {
                           if (b.model.empty()) return;
                           std::string model = b.model;
                           if (b.pipeline_id) {
                               // The pipeline's compiled alias is preferred to the model written
                               // in the document, which stays in use when the pipeline isn't
                               // known.
                               auto it = compiled.pipeline_aliases.find(*b.pipeline_id);
                               if (it != compiled.pipeline_aliases.end()) model = it->second;
                           }
                           out.push_back(RouteCandidate{state::DestinationDevice{}, std::move(model)});
                       },
                   },
                   doc.default_backups[i]);
    }
    return out;
}

std::optional<CandidatePlan> route_plan_candidates(const CompiledRoute& compiled, SteadyTime now) {
    if (!compiled.document) return std::nullopt;
    const state::RoutingPolicyDocument& doc = *compiled.document;
    // An override stands alone: neither rules nor backups join the plan.
    if (doc.override) return CandidatePlan{{candidate_for(*doc.override)}, std::nullopt};
    for (const state::Rule& rule : doc.rules) {
        // The first active rule in document order wins, and later ones aren't looked at. Activity
        // is judged from the states in `compiled`, so update_rule_states has to run first.
        if (!rule_is_active(compiled, rule, now)) continue;
        CandidatePlan plan;
        plan.rule_id = rule.id;
        plan.candidates.push_back(candidate_for(rule.to));
        for (const state::ChainDestination& c : rule.chain) plan.candidates.push_back(candidate_for(chain_destination(c)));
        return plan;
    }
    // No rule id is set here or for an override; route_placement uses that to tell which plan it
    // got. The inner optional has a value because the document was checked above.
    return CandidatePlan{*default_candidates(compiled), std::nullopt};
}

// Gives nothing for a candidate that can't be used: an unknown provider, no API key, or a peer
// without an endpoint. The caller then goes on to the next one.
std::optional<PlacedDestination> place_candidate(const RouteCandidate& candidate, const GatewayRouting& settings,
                                                 const std::optional<std::string>& rule_id, std::size_t position) {
    std::optional<RouteTarget> target = std::visit(
        Overload{
            [&](const state::DestinationDevice&) -> std::optional<RouteTarget> {
                return LocalTarget{settings.local_port};
            },
            [&](const state::DestinationKey& key) -> std::optional<RouteTarget> {
                const ProviderEntry* provider = cloud_provider(key.provider);
                if (!provider) return std::nullopt;
                std::optional<std::string> api_key = key_for(key, *provider, settings);
                if (!api_key) return std::nullopt;
                return CloudTarget{key.model, std::move(*api_key), provider};
            },
            [&](const state::DestinationPeer& peer) -> std::optional<RouteTarget> {
                if (!peer.endpoint) return std::nullopt;
                return PeerTarget{*peer.endpoint};
            },
        },
        candidate.destination);
    if (!target) return std::nullopt;
    std::optional<std::uint8_t> pos;
    // A position above 255 is left unset, since the cast would wrap it and 256 would read as 0,
    // the first choice.
    if (position <= std::numeric_limits<std::uint8_t>::max()) pos = static_cast<std::uint8_t>(position);
    return PlacedDestination{candidate.destination, rule_id, candidate.model_override, std::move(*target), pos};
}

std::vector<PlacedDestination> place_candidates(const std::vector<RouteCandidate>& candidates,
                                                const GatewayRouting& settings,
                                                const std::optional<std::string>& rule_id) {
    std::vector<PlacedDestination> out;
    out.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        // The position is the index among the candidates, not in the result. If candidate 0 can't
        // be placed, the first destination returned carries position 1, and an attempt started
        // with that position as the request's first is reported as "destination_skipped".
        if (auto placed = place_candidate(candidates[i], settings, rule_id, i)) out.push_back(std::move(*placed));
    }
    return out;
}

std::variant<RouteTarget, Refusal> own_route_target(const GatewayRouting& settings) {
    // A peer route overrides whatever `route` holds, cloud included.
    if (settings.peer_route) return RouteTarget{PeerTarget{*settings.peer_route}};
    return std::visit(Overload{
                          [&](const state::RouteLocal&) -> std::variant<RouteTarget, Refusal> {
                              return RouteTarget{LocalTarget{settings.local_port}};
                          },
                          [&](const state::RoutePeer& peer) -> std::variant<RouteTarget, Refusal> {
                              return RouteTarget{PeerTarget{peer.addr}};
                          },
                          [&](const state::RouteCloud& cloud) -> std::variant<RouteTarget, Refusal> {
                              const ProviderEntry* provider = cloud_provider(cloud.provider);
                              if (!provider) return Refusal{std::string(kUnknownProviderRefusal), false};
                              // This route takes its key from settings.api_key alone;
                              // provider_keys and the environment are read by key_for, for policy
                              // destinations.
                              if (!settings.api_key || settings.api_key->empty())
                                  return Refusal{std::string(kNoApiKeyRefusal), false};
                              return RouteTarget{CloudTarget{cloud.model, *settings.api_key, provider}};
                          },
                      },
                      settings.route);
}

Placement own_route_placement(const GatewayRouting& settings) {
    auto target = own_route_target(settings);
    if (auto* refusal = std::get_if<Refusal>(&target)) return std::move(*refusal);
    // Asked for every request: the one destination is made in place.
    std::vector<PlacedDestination> one(1);
    // The other fields keep their defaults. label_by_placement relies on the missing destination
    // to show a peer without a model name.
    one.front().target = std::get<RouteTarget>(std::move(target));
    return one;
}

Placement route_placement(const GatewayRouting& settings, SharedCompiledRoute& shared, const Signals& signals,
                          SteadyTime now) {
    // Held until return when there is a document, because updating the rule states changes the
    // shared route and the plan reads from it.
    std::unique_lock lock(shared.mutex);
    CompiledRoute& compiled = shared.route;
    if (!compiled.document) {
        // The agent's own route reads only the settings: the lock, which
        // every forwarding thread takes per request, goes before it is built.
        lock.unlock();
        return own_route_placement(settings);
    }

    // Must come before the plan, which would otherwise choose by the states left from an earlier
    // request.
    update_rule_states(compiled, now, signals);

    auto plan = route_plan_candidates(compiled, now);
    if (plan) {
        auto placed = place_candidates(plan->candidates, settings, plan->rule_id);
        if (!placed.empty()) return placed;
    }
    // The default route next, unless the plan just tried it.
    const bool plan_was_default = plan && !plan->rule_id && !compiled.document->override;
    // An override plan has no rule id either, so it is told apart by the document; if it can't be
    // placed, the default route is still tried. The same goes for a rule whose candidates all
    // fail, and the destinations then carry no rule id because the rule didn't choose them.
    if (auto defaults = plan_was_default ? std::nullopt : default_candidates(compiled)) {
        auto placed = place_candidates(*defaults, settings, std::nullopt);
        if (!placed.empty()) return placed;
    }
    // A personal policy ends in a refusal, so its requests don't silently run on this device;
    // under other policies the local engine takes them.
    if (is_personal_policy(compiled)) {
        LOG_WARN(kRoutingTarget, "no destination in the personal route can be used; refusing the request");
        return Refusal{std::string(kNothingUsableRefusal), true};
    }
    LOG_WARN(kRoutingTarget, "routing plan and default resolved to no placement; serving locally");
    // One destination on the local port, with no rule id and no position, since it came from no
    // candidate list.
    return std::vector<PlacedDestination>{local_fallback(settings)};
}

}  // namespace strell_core::routing
