#include "core/engines/gpu.hpp"

#include <mutex>

#include "core/engines/saturating.hpp"

namespace strell_core::engines::gpu {

namespace {

struct SeenGpus {
    std::mutex mu;
    GpuList list;
};

SeenGpus& seen() {
    static SeenGpus s;
    return s;
}

std::uint64_t usable_sum(const std::vector<GpuView>& gpus) {
    std::uint64_t sum = 0;
    for (const auto& g : gpus) sum = sat_add(sum, floor_sub(g.free_bytes, kReservedPerGpu));
    return sum;
}

}  // namespace

void store_gpus(std::vector<GpuView> gpus) {
    GpuList next(std::move(gpus));
    std::lock_guard lk(seen().mu);
    seen().list.swap(next);
}

void forget_gpus() {
    GpuList gone;
    std::lock_guard lk(seen().mu);
    seen().list.swap(gone);
}

GpuList gpus_seen() {
    std::lock_guard lk(seen().mu);
    return seen().list;
}

std::optional<GpuMemory> memory_totals(const GpuList& gpus) {
    if (!gpus) return std::nullopt;
    const std::uint64_t sum = usable_sum(*gpus);
    if (sum == 0) return std::nullopt;
    GpuMemory out{sum, {}};
    for (const auto& g : *gpus) out.names.push_back(g.name);
    return out;
}

std::optional<std::uint64_t> memory_for_sizing(const GpuList& gpus) {
    if (!gpus || gpus->empty()) return std::nullopt;
    return usable_sum(*gpus);
}

std::optional<GpuMemory> gpu_memory_totals() { return memory_totals(gpus_seen()); }
std::optional<std::uint64_t> gpu_memory_for_sizing() { return memory_for_sizing(gpus_seen()); }

}  // namespace strell_core::engines::gpu
