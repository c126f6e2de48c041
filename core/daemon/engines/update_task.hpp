#pragma once
// The engine worker's updater: takes the update requests one at a time, in
// arrival order, runs each to its end (a new version check every time) and
// hands the outcome to the main loop; only then does the request's queue
// permit go back. Ends when its queue is closed and drained, when the main
// loop no longer takes outcomes, or once it has handed over a staged update:
// the agent then stops and swaps the staged program in, and a request run
// meanwhile would write that same file while it is being put in place.

#include <boost/asio/awaitable.hpp>

#include "core/daemon/engines/engine_change.hpp"
#include "core/update/task.hpp"

namespace strell_core::daemon {

boost::asio::awaitable<void> update_task(runtime::Receiver<UpdateRequest> requests, update::StagingContext ctx,
                                         JobOutcomeSender events);

}  // namespace strell_core::daemon
