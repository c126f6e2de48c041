#pragma once
// The device sampler: memory use and headroom, free space on the data disk,
// the hottest thermal zone, processor use, GPU utilisation, battery charge
// and power source, read once per telemetry step.
//
// GPU utilisation has three sources, asked in order: the busy figure the DRM
// cards report, NVIDIA's management library (loaded at run time when the
// computer has it), and, only without that library, `nvidia-smi` running in
// its loop mode on a thread of its own, in its own process group, ended with
// the sampler. A figure that can't be read is -1 (or absent for the power
// source); the sampler never logs and never fails a sample.
//
// Blocking: the agent builds one at start-up and samples it on the blocking
// pool, one sample at a time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/device_readings.hpp"
#include "core/runtime/clock.hpp"

namespace strell_core::telemetry {

// The device's part of a metrics sample.
struct DeviceSample {
    double timestamp = 0;  // Unix seconds with the sub-second part; 0 before 1970
    float cpu_usage = 0;
    float ram_usage = 0;
    double ram_headroom_gb = 0;
    double storage_available_gb = -1;
    float temperature_celsius = -1;
    float gpu_usage = -1;
    float battery_percent = -1;
    std::optional<std::string> power;  // "mains" or "battery"
};

struct GpuWatchSettings {
    platform::DeviceRoots roots;
    std::string nvml_library = "libnvidia-ml.so.1";
    std::string smi_program = "nvidia-smi";
    // nvidia-smi reports every this many seconds; a figure older than
    // smi_fresh_for is not reported, and the program is started at most once
    // per smi_restart_every.
    std::uint32_t smi_loop_seconds = 5;
    std::chrono::seconds smi_fresh_for{15};
    std::chrono::seconds smi_restart_every{60};
    // Right after a start the sample waits this long, in poll steps, for a
    // first figure.
    std::chrono::milliseconds smi_first_wait{2000};
    std::chrono::milliseconds smi_poll_step{50};
    // The free bytes of the data disk; none when unknown.
    std::function<std::optional<std::uint64_t>()> disk_free;
    const runtime::Clock* clock = &runtime::real_clock();
};

class GpuWatch {
public:
    // Reads the processor baseline, looks for nvidia-smi on the PATH and
    // binds the management library when it loads and sees a device.
    explicit GpuWatch(GpuWatchSettings settings);
    GpuWatch(GpuWatch&&) noexcept;
    GpuWatch& operator=(GpuWatch&&) noexcept;
    // Shuts the library down and ends nvidia-smi with everything it started.
    ~GpuWatch();

    // One sample; may wait up to smi_first_wait for nvidia-smi's first figure.
    DeviceSample sample();

    bool nvml_bound() const;
    bool smi_found() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The sampler the agent builds at start-up.
GpuWatch gpu_utilisation(GpuWatchSettings settings);
DeviceSample sample_device_metrics(GpuWatch& watch);

// ---- the figures, from the raw readings ----

// Multiplied by 100, rounded half away from zero, divided by 100.
double round_two_decimals(double value);
// Bytes in GiB, two decimals.
double gib_two_decimals(std::uint64_t bytes);

// The hottest zone in °C; -1 without a zone or when it lies outside −40..150.
float hottest_celsius(const std::vector<std::int64_t>& millidegrees);
// The busiest card, capped at 100; -1 when no card gives a figure in range.
float busiest_gpu_percent(const std::vector<double>& percents);
// The first battery with readable figures, 0..100; -1 without one.
float battery_percent_of(const std::vector<platform::BatteryReading>& batteries);
// No battery: "mains"; else the first battery's state: discharging "battery",
// charging, full or not charging "mains", anything else unknown.
std::optional<std::string> power_source_of(const std::vector<platform::BatteryReading>& batteries);
std::optional<std::string> power_source(const platform::DeviceRoots& roots);

// nvidia-smi's "index, utilization" lines folded into the figure stored after
// each: the maximum over the GPUs reported so far in the current cycle, a
// cycle starting again whenever an index is not above the previous one.
class SmiCycle {
public:
    // The figure to store after this line (-1 for a cycle without a valid
    // figure yet); none when the line is ignored.
    std::optional<float> feed(std::string_view line);

private:
    std::optional<std::uint32_t> last_index_;
    float max_ = -1;
};

}  // namespace strell_core::telemetry
