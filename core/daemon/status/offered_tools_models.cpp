#include "core/daemon/status/offered_tools_models.hpp"

namespace strell_core::daemon::status {

std::vector<routing::OfferedModel> offered_models_for_tool(const StatusSnapshot& snapshot,
                                                           const state::DesiredState& desired) {
    std::vector<routing::LocalModelFacts> models;
    models.reserve(snapshot.models.size());
    for (const ModelView& m : snapshot.models)
        models.push_back({m.pipeline_id, m.serving, m.alias, m.display_name, m.context, m.tools});
    return routing::offered_model_entries(models, desired);
}

}  // namespace strell_core::daemon::status
