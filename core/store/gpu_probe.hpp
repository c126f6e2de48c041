#pragma once
// Which engine builds this device may try, most preferred first, from what
// the GPU tools answer (or the pinned build): three CUDA builds by the
// driver's CUDA level, Vulkan when an NVIDIA or AMD tool is on the PATH, and
// always the CPU build last. Worked out once per process; a driver update
// shows at the next start.
//
//   auto& probe = process_gpu_probe();
//   probe.suffixes();            // {"-cuda-12.4", "-vulkan", ""}
//   probe.driver_description();  // "551.61 (CUDA 12.4)"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace strell_core::store {

// What nvidia-smi says of the driver.
struct CudaProbe {
    std::string driver;  // as printed, empty when it names none
    std::uint32_t cuda_major = 0;
    std::uint32_t cuda_minor = 0;
    friend bool operator==(const CudaProbe&, const CudaProbe&) = default;
};

struct GpuProbeSettings {
    std::chrono::milliseconds nvidia_smi_limit{5'000};
};

// "{driver} (CUDA {major}.{minor})".
std::string driver_description(const CudaProbe& probe);

// Reads an nvidia-smi answer; none, with a warning, when it names no CUDA
// version that parses.
std::optional<CudaProbe> read_nvidia_smi_answer(std::string_view answer);

// Runs nvidia-smi (blocking, up to the limit). Reached through GpuProbe, so
// the tool runs once.
std::optional<CudaProbe> probe_nvidia_smi(const GpuProbeSettings& settings);

struct GpuProbeSummary {
    // GPU builds in the list (the CPU build not counted).
    std::size_t gpu_builds = 0;
    std::optional<std::string> driver;
};

// Each value is computed on first use and kept; a caller arriving while it
// is computed waits for it. Blocking: asynchronous callers use the pool.
class GpuProbe {
public:
    explicit GpuProbe(GpuProbeSettings settings = {}) : settings_(settings) {}
    GpuProbe(const GpuProbe&) = delete;
    GpuProbe& operator=(const GpuProbe&) = delete;

    const std::optional<CudaProbe>& cuda();
    // Build-name suffixes: "" or "-" and a flavour.
    const std::vector<std::string>& suffixes();
    std::optional<std::string> driver_description();
    GpuProbeSummary summary();

private:
    std::vector<std::string> probe_gpu_builds();

    GpuProbeSettings settings_;
    std::once_flag cuda_once_;
    std::optional<CudaProbe> cuda_;
    std::once_flag list_once_;
    std::vector<std::string> suffixes_;
};

// The process's probe.
GpuProbe& process_gpu_probe();

}  // namespace strell_core::store
