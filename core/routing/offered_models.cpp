/*
 * Decides which models to offer and labels each with where its requests would go.
 * offered_model_entries asks routed_remote_model whether requests leave this device, and from that
 * lists the serving local models, a single "route" entry, or nothing. Those labels come from the
 * desired state through route_label. label_by_placement can afterwards rewrite them from an actual
 * placement, so it has to run on a finished list.
 */
#include "core/routing/offered_models.hpp"
#include "core/base/overload.hpp"

#include <algorithm>

namespace strell_core::routing {

namespace {

const state::LanguageModel* language_model(const state::DesiredState& desired, std::string_view pipeline_id) {
    const state::PipelineEntry* e = state::find_pipeline(desired, pipeline_id);
    return e ? std::get_if<state::LanguageModel>(&e->pipeline) : nullptr;
}

// The display name of the serving model known by `alias`, from the serving
// pipelines and the status list.
std::optional<std::string> serving_display_name(const std::vector<LocalModelFacts>& models,
                                                const state::DesiredState& desired, std::string_view alias) {
    // Joins two sources: the alias is matched against the desired pipelines, then the pipeline id
    // leads to the facts that hold the display name. A match without a display name doesn't end
    // the search, and the caller falls back to the alias when nothing is found.
    for (const state::PipelineEntry& e : desired.pipelines) {
        const auto* lm = std::get_if<state::LanguageModel>(&e.pipeline);
        if (!lm || !lm->serving || lm->serving->alias != alias) continue;
        for (const LocalModelFacts& m : models)
            if (m.pipeline_id == lm->pipeline_id && m.display_name) return m.display_name;
    }
    return std::nullopt;
}

std::optional<RemoteModel> remote_of(const state::Destination& d, bool by_rules) {
    return std::visit(Overload{
                          [](const state::DestinationDevice&) -> std::optional<RemoteModel> { return std::nullopt; },
                          [&](const state::DestinationKey& k) -> std::optional<RemoteModel> {
                              // Without a model name there is nothing to show as a label, so the
                              // destination counts as not remote.
                              if (k.model.empty()) return std::nullopt;
                              return RemoteModel{k.model, false, by_rules};
                          },
                          [&](const state::DestinationPeer& p) -> std::optional<RemoteModel> {
                              // A peer also needs an endpoint, since place_candidate can't turn
                              // one without it into a target.
                              if (!p.endpoint || p.model.empty()) return std::nullopt;
                              return RemoteModel{p.model, true, by_rules};
                          },
                      },
                      d);
}

std::string remote_label(const RemoteModel& r) { return r.on_peer ? on_a_peer(r.model) : r.model; }

std::uint32_t route_context(const std::optional<state::RoutingPolicyDocument>& policy) {
    // An override is the sole candidate of its plan, so the backups' contexts don't narrow the
    // size.
    if (!policy || policy->override) return kRouteContextCap;
    std::optional<std::uint32_t> smallest;
    const std::size_t tried = std::min(policy->default_backups.size(), kBackupsTried);
    // Takes the smallest known context among the backups that may be tried, so that a prompt sized
    // for this entry still fits when a backup answers. Backups of 32768 and 200000 give 32768; a
    // lone 200000 is cut to the cap of 131072. Backups without a model or a stated context are
    // passed over, and the default destination's own context isn't looked at.
    for (std::size_t i = 0; i < tried; ++i) {
        auto [model, context] = std::visit(
            [](const auto& b) { return std::pair<const std::string*, std::optional<std::uint32_t>>{&b.model, b.context}; },
            policy->default_backups[i]);
        if (model->empty() || !context) continue;
        smallest = smallest ? std::min(*smallest, *context) : *context;
    }
    return smallest ? std::min(*smallest, kRouteContextCap) : kRouteContextCap;
}

OfferedModel route_entry(std::string label, ServedBy served_by,
                         const std::optional<state::RoutingPolicyDocument>& policy) {
    return OfferedModel{std::string(kRouteEntryName), std::move(label), std::move(served_by), route_context(policy),
                        true, true};
}

ServedBy label_of_destination(const state::Destination& d) {
    return std::visit(Overload{
                          [](const state::DestinationDevice&) -> ServedBy { return ServedHere{}; },
                          [](const state::DestinationKey& k) -> ServedBy { return ServedNamed{k.model}; },
                          [](const state::DestinationPeer& p) -> ServedBy { return ServedNamed{on_a_peer(p.model)}; },
                      },
                      d);
}

}  // namespace

std::string on_a_peer(std::string_view model) { return std::string(model) + " on a peer"; }

// Follows the order of route_plan_candidates: override first, then rules, then the default
// destination. The plain `routing` value counts only when there is no policy. Rules get a label of
// their own because the destination isn't known until a request arrives.
ServedBy route_label(const state::DesiredState& desired) {
    if (!desired.routing_policy) {
        return std::visit(Overload{
                              [](const state::RouteLocal&) -> ServedBy { return ServedHere{}; },
                              [](const state::RoutePeer&) -> ServedBy { return ServedByPeer{}; },
                              [](const state::RouteCloud& c) -> ServedBy { return ServedNamed{c.model}; },
                          },
                          desired.routing);
    }
    const state::RoutingPolicyDocument& policy = *desired.routing_policy;
    if (policy.override) return label_of_destination(*policy.override);
    if (!policy.rules.empty()) return ServedByRules{};
    return label_of_destination(policy.default_destination);
}

// An empty result doesn't always mean this device: a RoutePeer route gives one too, as it names no
// model. The local models are then listed under the label ServedByPeer that route_label returns.
std::optional<RemoteModel> routed_remote_model(const state::Route& route,
                                               const std::optional<state::RoutingPolicyDocument>& policy) {
    if (policy) {
        if (policy->override) return remote_of(*policy->override, false);
        return remote_of(policy->default_destination, !policy->rules.empty());
    }
    if (const auto* cloud = std::get_if<state::RouteCloud>(&route); cloud && !cloud->model.empty())
        return RemoteModel{cloud->model, false, false};
    return std::nullopt;
}

std::optional<RemoteModel> backup_remote_model(const std::optional<state::RoutingPolicyDocument>& policy) {
    // A backup stands in for the default only when that default is this device; a remote default
    // is already covered by routed_remote_model, and an override leaves the backups out.
    if (!policy || policy->override || !std::holds_alternative<state::DestinationDevice>(policy->default_destination))
        return std::nullopt;
    const bool by_rules = !policy->rules.empty();
    const std::size_t tried = std::min(policy->default_backups.size(), kBackupsTried);
    // The first backup that names a model wins, and a peer must have an endpoint as well. Skipped
    // entries still use up one of the tries, as in default_candidates.
    for (std::size_t i = 0; i < tried; ++i) {
        const state::BackupDestination& b = policy->default_backups[i];
        if (const auto* key = std::get_if<state::BackupKey>(&b); key && !key->model.empty())
            return RemoteModel{key->model, false, by_rules};
        if (const auto* peer = std::get_if<state::BackupPeer>(&b); peer && peer->endpoint && !peer->model.empty())
            return RemoteModel{peer->model, true, by_rules};
    }
    return std::nullopt;
}

std::optional<OfferedModel> local_model_entry(const LocalModelFacts& model,
                                              const state::DesiredState& desired, const ServedBy& label) {
    const state::LanguageModel* lm = language_model(desired, model.pipeline_id);
    // Facts whose pipeline is gone from the desired state, or isn't a language model, give no
    // entry.
    if (!lm) return std::nullopt;
    OfferedModel entry;
    // The reported alias wins; otherwise the name is worked out from the desired pipeline, so an
    // entry has a name before any alias is reported.
    entry.name = model.alias ? *model.alias : state::serving_alias(state::Pipeline(*lm));
    entry.label = model.display_name;
    entry.served_by = label;
    // The reported context takes precedence over the configured n_ctx, which may itself be unset
    // and leave the size unknown.
    entry.context = model.context ? model.context : lm->engine.n_ctx;
    entry.is_route = false;
    // A model whose engine hasn't said stays unknown: the tools treat that as
    // able to call tools rather than warning about every model still loading.
    entry.tools = model.tools;
    return entry;
}

std::vector<OfferedModel> local_model_entries(const std::vector<LocalModelFacts>& models,
                                              const state::DesiredState& desired) {
    // Worked out once, since the label depends on the desired state and not on the model.
    const ServedBy label = route_label(desired);
    std::vector<OfferedModel> out;
    for (const LocalModelFacts& m : models) {
        if (!m.serving) continue;
        if (auto entry = local_model_entry(m, desired, label)) out.push_back(std::move(*entry));
    }
    return out;
}

std::vector<OfferedModel> offered_model_entries(const std::vector<LocalModelFacts>& models,
                                                const state::DesiredState& desired) {
    const std::optional<RemoteModel> routed = routed_remote_model(desired.routing, desired.routing_policy);
    // A remote route without rules hides the local models even when they are serving, because
    // requests for them would go elsewhere. With rules some requests may still stay here, so local
    // models come first and the route entry is used only when there are none.
    if (!routed || routed->by_rules) {
        std::vector<OfferedModel> locals = local_model_entries(models, desired);
        if (!locals.empty()) return locals;
    }
    // Nothing remote is routed and no local model is serving, so a remote backup may be what
    // answers. Without one the list is empty.
    if (!routed) {
        const std::optional<RemoteModel> backup = backup_remote_model(desired.routing_policy);
        if (!backup) return {};
        std::string label = remote_label(*backup);
        // `served` takes its copy of the label before the label is moved into the entry on the
        // next line.
        ServedBy served = backup->by_rules ? ServedBy{ServedByRules{}} : ServedBy{ServedNamed{label}};
        return {route_entry(std::move(label), std::move(served), desired.routing_policy)};
    }
    return {route_entry(remote_label(*routed), route_label(desired), desired.routing_policy)};
}

void label_by_placement(std::vector<OfferedModel>& entries, const std::vector<LocalModelFacts>& models,
                        const state::DesiredState& desired, const PlacedDestination* first) {
    if (!first) return;
    // Set when requests are sent to one particular local model. It points into `first`, which must
    // outlive the loop below.
    const std::string* local_alias = nullptr;
    ServedBy label = std::visit(
        Overload{
            [&](const LocalTarget&) -> ServedBy {
                // Without an override the request's own model is served here, so the entries
                // simply say so.
                if (!first->model_override) return ServedHere{};
                local_alias = &*first->model_override;
                auto shown = serving_display_name(models, desired, *local_alias);
                return ServedNamed{shown ? std::move(*shown) : *local_alias};
            },
            [&](const PeerTarget&) -> ServedBy {
                // own_route_placement fills in no destination, so a peer reached that way has no
                // model name to show and gets the general peer label.
                const auto* peer = first->destination ? std::get_if<state::DestinationPeer>(&*first->destination)
                                                      : nullptr;
                if (peer) return ServedNamed{on_a_peer(peer->model)};
                return ServedByPeer{};
            },
            [&](const CloudTarget& cloud) -> ServedBy { return ServedNamed{cloud.model}; },
        },
        first->target);
    for (OfferedModel& e : entries) {
        // Rules choose per request, so one first placement says nothing about where the next
        // request goes.
        if (std::holds_alternative<ServedByRules>(e.served_by)) continue;
        // With an override of "small", the entry "small" reads as served here, while "large" is
        // labelled with the display name of "small", or with its alias if it has none.
        if (local_alias && e.name == *local_alias) e.served_by = ServedHere{};
        else e.served_by = label;
    }
}

// The result points into `list` and is valid as long as that vector isn't changed. Values that
// aren't objects, or whose id isn't a string, are passed over.
const boost::json::value* model_by_id(const std::vector<boost::json::value>& list, std::string_view id) {
    for (const boost::json::value& v : list) {
        if (!v.is_object()) continue;
        const boost::json::value* member = v.as_object().if_contains("id");
        if (member && member->is_string() && member->as_string() == id) return &v;
    }
    return nullptr;
}

}  // namespace strell_core::routing
