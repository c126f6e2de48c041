#pragma once
// The GPU memory that models are sized against, read again while a model
// starts or loads: a short task lists the GPUs on the blocking pool through
// the process's GPU list (which lists at most once per refresh interval) and
// then tells the main loop on its request channel, which has the engines
// re-sized. The main loop never waits on the listing itself.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>

#include "core/daemon/api/requests.hpp"
#include "core/engines/gpu.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace strell_core::daemon {

struct GpuMemoryRefresh {
    runtime::BlockingPool* pool = nullptr;
    // The build whose llama-server lists the GPUs: <root>/engines/llm/llama.
    std::filesystem::path folder;
    engines::gpu::GpuListingSettings listing;
    RequestSender requests;
};

// Starts gpu_memory_refresh_task on `ex` and returns at once; nobody waits
// for it.
void start_gpu_memory_refresh(const boost::asio::any_io_executor& ex, GpuMemoryRefresh refresh);

// The listing (unless the last one is younger than the refresh interval),
// then GpuMemoryRead posted, as a pool step.
boost::asio::awaitable<void> gpu_memory_refresh_task(GpuMemoryRefresh refresh);

// A blocking step on the pool, then `done` posted, waiting for room, when
// the step says so. A step that did not complete posts nothing, and a closed
// channel drops the post.
boost::asio::awaitable<void> pool_step_task(runtime::BlockingPool& pool, std::function<bool()> step,
                                            RequestSender requests, LocalRequest done);

}  // namespace strell_core::daemon
