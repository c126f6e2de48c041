/*
 * Works out from the desired state which local models serve and under which names. Backups in the
 * routing policy become route destinations, which routed_local_pipelines narrows to installed
 * language models that aren't set to serve; the alias maps, the work checks and the status record
 * build on that list. Results are computed afresh on each call. Route destinations and routed
 * pipelines point into the desired state, so it must stay alive and unchanged while they are used.
 */
#include "core/daemon/serving/local_serving.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "core/routing/policy.hpp"
#include "core/state/pipeline_ops.hpp"

namespace strell_core::daemon {

namespace {

bool is_language_model(const state::PipelineEntry& e) {
    return std::holds_alternative<state::LanguageModel>(e.pipeline);
}

}  // namespace

std::vector<RouteDestination> route_destinations_iter(const state::DesiredState& desired) {
    std::vector<RouteDestination> out;
    if (!desired.routing_policy) return out;
    const auto& backups = desired.routing_policy->default_backups;
    // The cut comes before the filter, so a skipped backup still uses up a place: were the limit
    // 2, a device in third place would be left out even if neither of the first two is a device.
    const std::size_t tried = std::min(backups.size(), routing::kBackupsTried);
    for (std::size_t i = 0; i < tried; ++i) {
        const auto* device = std::get_if<state::BackupDevice>(&backups[i]);
        if (!device || !device->pipeline_id || device->model.empty()) continue;
        out.push_back(RouteDestination{*device->pipeline_id, device->model});
    }
    return out;
}

bool is_set_to_serve(const state::PipelineEntry& entry) {
    return entry.installed && is_language_model(entry) && state::has_serving_settings(entry.pipeline);
}

std::vector<RoutedPipeline> routed_local_pipelines(const state::DesiredState& desired) {
    std::vector<RoutedPipeline> out;
    for (const RouteDestination& d : route_destinations_iter(desired)) {
        const state::PipelineEntry* p = state::find_pipeline(desired, d.pipeline_id);
        if (!p) continue;
        // A model set to serve is served anyway and needs no routing.
        if (!p->installed || !is_language_model(*p) || state::has_serving_settings(p->pipeline)) continue;
        // A destination can clash in two ways: once pipeline A has the name "chat", B as "chat"
        // fails on the alias and A as "code" on the pipeline, while B as "code" goes in. Without
        // this test one name could stand for two models.
        const bool taken_here = std::any_of(out.begin(), out.end(), [&](const RoutedPipeline& r) {
            return r.alias == d.model || r.pipeline == p;
        });
        if (taken_here) continue;
        // A served model holds its alias whether or not the policy mentions it, so the search
        // covers all pipelines rather than the destinations.
        const bool taken_by_served = std::any_of(desired.pipelines.begin(), desired.pipelines.end(),
                                                 [&](const state::PipelineEntry& e) {
                                                     return is_set_to_serve(e) &&
                                                            state::serving_alias(e.pipeline) == d.model;
                                                 });
        if (taken_by_served) continue;
        out.push_back(RoutedPipeline{p, std::string(d.model)});
    }
    return out;
}

std::set<std::string> routed_local_aliases(const state::DesiredState& desired) {
    std::set<std::string> out;
    // The list is a temporary that lives until the loop ends, so its strings can be moved out
    // instead of copied.
    for (RoutedPipeline& r : routed_local_pipelines(desired)) out.insert(std::move(r.alias));
    return out;
}

std::map<std::string, std::string> routed_aliases(const std::vector<RoutedPipeline>& routed) {
    std::map<std::string, std::string> out;
    // emplace keeps the first alias if a caller's list repeats a pipeline.
    for (const RoutedPipeline& r : routed) out.emplace(state::pipeline_id(r.pipeline->pipeline), r.alias);
    return out;
}

bool has_local_serving(const state::DesiredState& desired) {
    if (std::any_of(desired.pipelines.begin(), desired.pipelines.end(), is_set_to_serve)) return true;
    return !routed_local_pipelines(desired).empty();
}

bool pipeline_serves_model(const state::DesiredState& desired, const state::PipelineEntry& entry) {
    if (!entry.installed) return false;
    // The choice is made at compile time for each kind of pipeline. A kind added to the variant
    // later would fall into the last branch and be treated as speech, so one that serves by other
    // rules needs a branch of its own.
    return std::visit(
        [&](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, state::ImageClassifier> || std::is_same_v<P, state::AudioClassifier>) {
                return true;
            } else if constexpr (std::is_same_v<P, state::LanguageModel>) {
                return p.serving.has_value();
            } else {
                // Speech serves one model at a time.
                const state::PipelineEntry* speech = state::serving_speech_pipeline(desired.pipelines);
                // The visitor sees the pipeline and not its entry, so the match is made by id. If
                // no speech model serves, the pointer is null and the answer is false.
                return p.serving && speech && state::pipeline_id(speech->pipeline) == p.pipeline_id;
            }
        },
        entry.pipeline);
}

transport::ModelStatus model_status_record(const state::DesiredState& desired, const state::PipelineEntry& entry) {
    transport::ModelStatus s;
    const std::string& id = state::pipeline_id(entry.pipeline);
    const bool serving = pipeline_serves_model(desired, entry);
    s.installed = entry.installed;
    s.running = entry.running;
    s.serving = serving;
    // The routed list is searched whatever serving says, because the backup mark doesn't depend on
    // it; the routed alias is the fallback for an entry that doesn't serve.
    const std::vector<RoutedPipeline> routed = routed_local_pipelines(desired);
    const auto found = std::find_if(routed.begin(), routed.end(), [&](const RoutedPipeline& r) {
        return state::pipeline_id(r.pipeline->pipeline) == id;
    });
    if (found != routed.end()) s.backup = true;
    if (serving) {
        s.serving_port = state::serving_port(entry.pipeline);
        s.serving_alias = state::serving_alias(entry.pipeline);
        s.serving_pid = 1;
    } else if (found != routed.end()) {
        s.serving_alias = found->alias;
    }
    if (entry.running) s.pid = 1;
    return s;
}

std::unordered_map<std::string, std::string> local_alias_map(const state::DesiredState& desired) {
    const std::vector<RouteDestination> destinations = route_destinations_iter(desired);
    const std::vector<RoutedPipeline> routed = routed_local_pipelines(desired);
    std::unordered_map<std::string, std::string> out;
    // This is an upper limit, since a destination that doesn't serve adds nothing.
    out.reserve(destinations.size() + routed.size());
    for (const RouteDestination& d : destinations) {
        const state::PipelineEntry* p = state::find_pipeline(desired, d.pipeline_id);
        // A policy may name a pipeline that isn't in the desired state; the null check leaves it
        // out of the table.
        if (p && pipeline_serves_model(desired, *p))
            out.insert_or_assign(std::string(d.pipeline_id), state::serving_alias(p->pipeline));
    }
    // This loop has to come second: insert_or_assign overwrites, so in the other order a serving
    // alias would replace the routed one.
    for (const RoutedPipeline& r : routed)
        out.insert_or_assign(state::pipeline_id(r.pipeline->pipeline), r.alias);
    return out;
}

bool is_classifier(const state::Pipeline& p) {
    return std::holds_alternative<state::ImageClassifier>(p) || std::holds_alternative<state::AudioClassifier>(p);
}

bool engines_have_work(const state::DesiredState& desired) {
    // Serving settings are enough here. A speech model that waits for another still counts as
    // work, although pipeline_serves_model says no for it.
    for (const state::PipelineEntry& entry : desired.pipelines)
        if (entry.installed && (state::has_serving_settings(entry.pipeline) || is_classifier(entry.pipeline)))
            return true;
    return !routed_local_pipelines(desired).empty();
}

}  // namespace strell_core::daemon
