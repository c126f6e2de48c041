#pragma once
// The raw device figures the metrics sampler reads: memory, processor time,
// thermal zones, GPU busy figures and batteries, each from the system's
// process and device trees. The trees' roots are arguments, so that tests
// read fixture trees in their place. Every reader blocks briefly on small
// kernel files and never fails: what can't be read is left out.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace strell_core::platform {

// Where the process and device trees are mounted.
struct DeviceRoots {
    std::filesystem::path proc = "/proc";
    std::filesystem::path sys = "/sys";
};

struct MemoryReading {
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
};

// MemTotal and MemAvailable of meminfo; zeros for what can't be read.
MemoryReading read_memory(const std::filesystem::path& proc_root);

// The processor time of all processors together, in clock ticks since boot.
struct CpuTimes {
    std::uint64_t busy = 0;   // everything but idle and I/O wait
    std::uint64_t total = 0;  // every field up to steal
    friend bool operator==(const CpuTimes&, const CpuTimes&) = default;
};

// The "cpu" line of stat; none when it can't be read.
std::optional<CpuTimes> read_cpu_times(const std::filesystem::path& proc_root);

// Busy share of the ticks between two readings in percent; 0 when no tick
// passed (or the counters went back).
float cpu_usage_between(const CpuTimes& before, const CpuTimes& after);

// The readable temperatures of the thermal zones, in millidegrees Celsius.
std::vector<std::int64_t> thermal_millidegrees(const std::filesystem::path& sys_root);

// The GPU busy figures (percent) that DRM cards report, one per card that
// has a readable one.
std::vector<double> drm_gpu_busy_percents(const std::filesystem::path& sys_root);

// One battery of the power-supply class.
struct BatteryReading {
    std::string status;              // "Charging", "Discharging", "Full", "Not charging", "Unknown" ...
    std::optional<double> fraction;  // now ÷ full from energy_* or else charge_*; none when unreadable
};

// The present batteries of the computer, by name (BAT0 before BAT1), leaving
// out those of attached devices. An empty list when the class holds none or
// doesn't exist.
std::vector<BatteryReading> batteries(const std::filesystem::path& sys_root);

}  // namespace strell_core::platform
