#include "core/daemon/engines/gpu_memory_refresh.hpp"

#include "core/runtime/spawn.hpp"

namespace strell_core::daemon {

namespace asio = boost::asio;

void start_gpu_memory_refresh(const asio::any_io_executor& ex, GpuMemoryRefresh refresh) {
    runtime::spawn(ex, "GPU memory refresh", gpu_memory_refresh_task(std::move(refresh)));
}

asio::awaitable<void> gpu_memory_refresh_task(GpuMemoryRefresh refresh) {
    const std::filesystem::path folder = refresh.folder;
    const engines::gpu::GpuListingSettings listing = refresh.listing;
    auto read = [folder, listing] { engines::gpu::refresh_gpus(folder, engines::gpu::kGpuRefreshInterval, listing); };
    try {
        co_await refresh.pool->run(std::move(read));
    } catch (...) {
        co_return;
    }
    LocalRequest read_done = local::GpuMemoryRead{};
    (void)co_await send_local_request(std::move(refresh.requests), std::move(read_done));
}

}  // namespace strell_core::daemon
