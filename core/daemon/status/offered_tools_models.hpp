#pragma once
// The models a coding tool on this device may be pointed at, from the agent's
// latest status and the desired state: each serving language model by its
// alias, or the one "route" entry when the organisation's routing decides.

#include <vector>

#include "core/daemon/status/snapshot.hpp"
#include "core/routing/offered_models.hpp"
#include "core/state/desired.hpp"

namespace strell_core::daemon::status {

// A model serves now: it is set to serve and its load hasn't failed.
inline bool serves_now(const ModelView& m) { return m.serving && m.state != LoadState::Failed; }

std::vector<routing::OfferedModel> offered_models_for_tool(const StatusSnapshot& snapshot,
                                                           const state::DesiredState& desired);

}  // namespace strell_core::daemon::status
