#pragma once
// A newer language-model engine build, staged in the background while the
// engine ran, moved into place while no model is loading or loaded: a short
// task applies the staged build on the blocking pool (as an engine start
// would) and, once a new build is in place, posts ReapplyEngines on the
// main loop's request channel, which has the engines applied again. The
// main loop never waits on the files itself.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>

#include "core/daemon/api/requests.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace strell_core::daemon {

struct StagedEngineUpdate {
    runtime::BlockingPool* pool = nullptr;
    std::filesystem::path root;  // the data root: the build is <root>/engines/llm/llama
    RequestSender requests;
    std::chrono::milliseconds move_retry_pause{200};
};

// Returns at once; nobody waits for the task.
void start_staged_engine_update(const boost::asio::any_io_executor& ex, StagedEngineUpdate update);

}  // namespace strell_core::daemon
