#include "core/daemon/status/offered_tools_models.hpp"

namespace strell_core::daemon::status {

std::vector<routing::OfferedModel> offered_models_for_tool(const StatusSnapshot& snapshot,
                                                           const state::DesiredState& desired) {
    std::vector<routing::LocalModelFacts> models;
    models.reserve(snapshot.models.size());
    // One rule for a model that serves, the pages' too: serving and not
    // failed to load. A tool pointed at one that failed would get errors.
    for (const ModelView& m : snapshot.models)
        models.push_back({m.pipeline_id, serves_now(m), m.alias, m.display_name, m.context, m.tools});
    return routing::offered_model_entries(models, desired);
}

}  // namespace strell_core::daemon::status
