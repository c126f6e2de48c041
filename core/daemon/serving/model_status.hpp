#pragma once
// What Control sees of this device's models and of the agent itself when a
// session comes up: the online report, then each pipeline's model-status
// record (model_status_record) built from the desired state, with its load
// state when the main loop keeps one.

#include <boost/asio/awaitable.hpp>

#include "core/state/desired.hpp"
#include "core/transport/publish.hpp"
#include "core/daemon/serving/local_serving.hpp"
#include "core/daemon/serving/model_runtime.hpp"

namespace strell_core::daemon {

// "online" with the agent's version, then every pipeline's record in the
// desired state's order; every outcome is dropped. Nothing is sent without a
// transport. The desired state and the runtime must live until the call
// completes.
boost::asio::awaitable<void> publish_online(transport::OptionalTransport transport, const state::DesiredState& desired,
                                            const ModelRuntime& runtime);

}  // namespace strell_core::daemon
