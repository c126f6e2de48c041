#pragma once
// The engine worker's updater: takes the update requests one at a time, in
// arrival order, runs each to its end (a new version check every time) and
// hands the outcome to the main loop; only then does the request's queue
// permit go back. Ends when its queue is closed and drained, or when the
// main loop no longer takes outcomes.

#include <boost/asio/awaitable.hpp>

#include "core/daemon/engines/engine_change.hpp"
#include "core/update/task.hpp"

namespace strell_core::daemon {

boost::asio::awaitable<void> update_task(runtime::Receiver<UpdateRequest> requests, update::StagingContext ctx,
                                         JobOutcomeSender events);

}  // namespace strell_core::daemon
