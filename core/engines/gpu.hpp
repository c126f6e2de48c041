#pragma once
// The GPU list: what the installed llama-server build reported of the GPUs it
// can use, kept once for the process. Context sizing reads its memory
// figures. The listing runs llama-server with "--list-devices"; one listing
// runs at a time (the listing lock), and a refresh lists at most once per
// interval. The same listing checks that a GPU build sees a device of its
// kind before it is started.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/process.hpp"
#include "core/runtime/clock.hpp"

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

// Replaces the list (possibly with an empty one) and stamps the listing
// time with `clock`.
void store_gpus(std::vector<GpuView> gpus, const runtime::Clock& clock = runtime::real_clock());
// Back to never listed, so that the next refresh lists at once.
void forget_gpus();
GpuList gpus_seen();

// Every caller's refresh interval.
inline constexpr std::chrono::seconds kGpuRefreshInterval{120};

struct GpuListingSettings {
    std::chrono::milliseconds listing_limit{60'000};
    const runtime::Clock* clock = &runtime::real_clock();
};

// `<folder>/llama-server --list-devices`, with the folder on the library
// path as the engine runs it, standard output and error captured.
platform::Command list_devices_command(const std::filesystem::path& folder);

// Lines "device: name (total MiB, free MiB free)"; others are left out, and
// so are devices with a total of 0.
std::vector<GpuView> parse_device_list(std::string_view text);

// Lists the devices unless the last listing is younger than `interval`.
// Blocking.
void refresh_gpus(const std::filesystem::path& folder, std::chrono::nanoseconds interval,
                  GpuListingSettings settings = {});

struct DeviceCheck {
    enum class Outcome { Seen, NotRun, Failed };
    Outcome outcome = Outcome::NotRun;
    std::string reason;        // Failed
    bool gpu_failure = false;  // Failed: the build's GPU support is what failed
    friend bool operator==(const DeviceCheck&, const DeviceCheck&) = default;
};

// Whether the build in `folder` lists a device whose name begins with the
// prefix ("CUDA", "Vulkan"); a list that has one replaces the GPU list.
// Blocking.
DeviceCheck check_build_devices(const std::filesystem::path& folder, std::string_view prefix,
                                GpuListingSettings settings = {});

// When llama-server is installed in `folder`, its first refresh on a thread
// of its own, so the list is usually known before the first plan. Returns at
// once.
void start_gpu_probe(const std::filesystem::path& folder, GpuListingSettings settings = {});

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
