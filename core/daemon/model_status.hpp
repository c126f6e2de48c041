#pragma once
// What Control sees of this device's models and of the agent itself when a
// session comes up: each pipeline's model-status record built from the
// desired state, and the online report that precedes them.

#include <boost/asio/awaitable.hpp>

#include "core/state/desired.hpp"
#include "core/transport/publish.hpp"

namespace strell_core::daemon {

// The pipeline's record: installed, running and serving always; the fixed
// pids, the port and alias a serving model is reached at, and `backup` when
// the routing policy names the pipeline as a destination on this device.
// The load-state members are left to callers that know the engine's state.
transport::ModelStatus model_status_record(const state::DesiredState& desired, const state::PipelineEntry& entry);

// "online" with the agent's version, then every pipeline's record in the
// desired state's order; every outcome is dropped. Nothing is sent without a
// transport. The desired state must live until the call completes.
boost::asio::awaitable<void> publish_online(transport::OptionalTransport transport, const state::DesiredState& desired);

}  // namespace strell_core::daemon
