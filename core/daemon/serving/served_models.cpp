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
    auto add = [&](const std::string& pipeline_id, const std::string& alias) {
        if (std::find(llm->models.begin(), llm->models.end(), alias) == llm->models.end()) return;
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

}  // namespace strell_core::daemon
