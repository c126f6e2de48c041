#pragma once
// The GPU list: what the installed llama-server build reported of the GPUs it
// can use, kept once for the process. Context sizing reads its memory
// figures; the device listing that fills it belongs to the engine builds.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace strell_core::engines::gpu {

inline constexpr std::uint64_t kBytesPerMib = 1'048'576;
// Memory each GPU keeps for itself beyond the models' caches.
inline constexpr std::uint64_t kReservedPerGpu = 1'073'741'824;

struct GpuView {
    std::string device;  // llama-server's identifier, e.g. CUDA0
    std::string name;
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;  // at the time of the listing
    friend bool operator==(const GpuView&, const GpuView&) = default;
};

using GpuList = std::optional<std::vector<GpuView>>;  // none: never listed, or forgotten

// Replaces the list (possibly with an empty one).
void store_gpus(std::vector<GpuView> gpus);
// Back to never listed.
void forget_gpus();
GpuList gpus_seen();

struct GpuMemory {
    std::uint64_t usable_bytes = 0;
    std::vector<std::string> names;
};

// Over a given list: the sum of each GPU's free memory less the reserve (0
// for a GPU with less), with every GPU's name; none without a list or when
// the sum is 0.
std::optional<GpuMemory> memory_totals(const GpuList& gpus);
// The same sum, 0 included; none without a list or for an empty one.
std::optional<std::uint64_t> memory_for_sizing(const GpuList& gpus);

// The two over the process's list.
std::optional<GpuMemory> gpu_memory_totals();
std::optional<std::uint64_t> gpu_memory_for_sizing();

}  // namespace strell_core::engines::gpu
