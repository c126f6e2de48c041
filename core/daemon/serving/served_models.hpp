#pragma once
// The models the gateway lists for this computer's own callers: what
// GET /v1/models answers, what /health counts as ready, and the name a local
// reply's x-tarnwick-name shows. They are the language models the running
// engine serves, set to serve or routed here by the policy, each under the
// name requests give it.

#include <string>
#include <vector>

#include "core/connect/serving_model.hpp"
#include "core/daemon/status/model_view.hpp"
#include "core/daemon/status/status_files.hpp"
#include "core/routing/offered_models.hpp"
#include "core/engines/health.hpp"
#include "core/serve/models.hpp"
#include "core/state/desired.hpp"

namespace strell_core::daemon {

// In the desired state's order, models set to serve first: each by its
// alias, named by the catalogue's display name (else the alias), with the
// context the engine planned for it. Empty while the language-model engine
// does not run; a model the engine was not handed, or left out, is not listed.
std::vector<serve::ModelEntry> served_model_entries(const state::DesiredState& desired,
                                                    const std::vector<engines::EngineHealth>& engines,
                                                    const status::ModelNames& display_names);

// The status's models as the offered-model lists read them.
std::vector<routing::LocalModelFacts> local_model_facts(const std::vector<status::ModelView>& models);

// What the coding tools (and the Claude gateway) are offered now: the
// offered models of the status's models and the working desired state,
// labelled by where requests go first (`first`; none leaves the labels the
// policy gives).
std::vector<connect::ServingModel> tool_serving_models(const std::vector<status::ModelView>& models,
                                                       const state::DesiredState& desired,
                                                       const routing::PlacedDestination* first);

}  // namespace strell_core::daemon
