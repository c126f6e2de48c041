/*
 * Builds the model lists this computer's own callers and coding tools are offered. The gateway's
 * list joins the desired state with the engine's health record, so a model appears only when both
 * name its alias. The tools' list starts from the status's models instead, reduced to routing
 * facts, and is then labelled and converted.
 */
#include "core/daemon/serving/served_models.hpp"

#include <algorithm>

#include "core/daemon/serving/local_serving.hpp"

namespace strell_core::daemon {

std::vector<serve::ModelEntry> served_model_entries(const state::DesiredState& desired,
                                                    const std::vector<engines::EngineHealth>& engines,
                                                    const status::ModelNames& display_names) {
    auto llm = std::find_if(engines.begin(), engines.end(), [](const engines::EngineHealth& e) { return e.kind == "llm"; });
    if (llm == engines.end() || !llm->running) return {};
    std::vector<serve::ModelEntry> out;
    // Appends one model unless the engine lacks its alias or the list has it already. The health
    // record lists models by alias but contexts by pipeline id, hence both parameters.
    auto add = [&](const std::string& pipeline_id, const std::string& alias) {
        if (std::find(llm->models.begin(), llm->models.end(), alias) == llm->models.end()) return;
        // The first entry for an alias wins. A pipeline both set to serve and routed here comes up
        // in both loops below and is listed once, at its place from the first.
        if (std::any_of(out.begin(), out.end(), [&](const serve::ModelEntry& e) { return e.id == alias; })) return;
        serve::ModelEntry entry{alias, alias, std::nullopt};
        if (auto name = display_names.find(pipeline_id); name != display_names.end() && !name->second.empty())
            entry.display_name = name->second;
        if (auto context = llm->contexts.find(pipeline_id); context != llm->contexts.end())
            entry.context = context->second;
        out.push_back(std::move(entry));
    };
    for (const state::PipelineEntry& e : desired.pipelines)
        if (is_set_to_serve(e)) add(state::pipeline_id(e.pipeline), state::serving_alias(e.pipeline));
    for (const RoutedPipeline& r : routed_local_pipelines(desired)) add(state::pipeline_id(r.pipeline->pipeline), r.alias);
    return out;
}

std::vector<routing::LocalModelFacts> local_model_facts(const std::vector<status::ModelView>& models) {
    std::vector<routing::LocalModelFacts> out;
    out.reserve(models.size());
    for (const status::ModelView& m : models)
        out.push_back(routing::LocalModelFacts{m.pipeline_id, m.serving, m.alias, m.display_name, m.context, m.tools});
    return out;
}

std::vector<connect::ServingModel> tool_serving_models(const std::vector<status::ModelView>& models,
                                                       const state::DesiredState& desired,
                                                       const routing::PlacedDestination* first) {
    const std::vector<routing::LocalModelFacts> facts = local_model_facts(models);
    std::vector<routing::OfferedModel> offered = routing::offered_model_entries(facts, desired);
    // Relabels the offered models in place, so it has to run before the conversion, and it reads
    // the same facts the offer was made from.
    routing::label_by_placement(offered, facts, desired, first);
    return connect::serving_models_from_offered(offered);
}

}  // namespace strell_core::daemon
