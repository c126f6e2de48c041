/*
 * Runs one blocking GPU listing on the pool and then tells the main loop through its request
 * channel. start_gpu_memory_refresh spawns the task, gpu_memory_refresh_task builds the step, and
 * pool_step_task awaits it and posts.
 */
#include "core/daemon/engines/gpu_memory_refresh.hpp"

#include "core/runtime/spawn.hpp"

namespace strell_core::daemon {

namespace asio = boost::asio;

asio::awaitable<void> pool_step_task(runtime::BlockingPool& pool, std::function<bool()> step, RequestSender requests,
                                     LocalRequest done) {
    bool tell = false;
    try {
        tell = co_await pool.run(std::move(step));
    } catch (...) {
        co_return;
    }
    if (tell) (void)co_await send_local_request(std::move(requests), std::move(done));
}

asio::awaitable<void> gpu_memory_refresh_task(GpuMemoryRefresh refresh) {
    // The step owns copies, because this is a plain function and `refresh` is gone once it returns
    // the awaitable.
    auto read = [folder = refresh.folder, listing = refresh.listing] {
        engines::gpu::refresh_gpus(folder, engines::gpu::kGpuRefreshInterval, listing);
        return true;
    };
    return pool_step_task(*refresh.pool, std::move(read), std::move(refresh.requests), local::GpuMemoryRead{});
}

void start_gpu_memory_refresh(const asio::any_io_executor& ex, GpuMemoryRefresh refresh) {
    runtime::spawn(ex, "GPU memory refresh", gpu_memory_refresh_task(std::move(refresh)));
}

}  // namespace strell_core::daemon
