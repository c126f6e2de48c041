// A stand-in for NVIDIA's management library with the five entry points the
// device sampler binds, steered by the test that loads it through
// fake_nvml_configure. Device handles are the device index plus one.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace {

struct Utilization {
    unsigned int gpu;
    unsigned int memory;
};
using DeviceHandle = void*;

constexpr int kSuccess = 0;
constexpr int kError = 999;  // NVML_ERROR_UNKNOWN

std::mutex mu;
int init_result = kSuccess;
int count_result = kSuccess;
// One figure per device; a negative one makes that device's call fail.
std::vector<int> figures;
std::atomic<int> shutdowns{0};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void fake_nvml_configure(int init, int count, const int* device_figures,
                                                                int devices) {
    std::lock_guard lk(mu);
    init_result = init;
    count_result = count;
    figures.assign(device_figures, device_figures + devices);
}

__attribute__((visibility("default"))) int fake_nvml_shutdowns() { return shutdowns.load(); }

__attribute__((visibility("default"))) int nvmlInit_v2() {
    std::lock_guard lk(mu);
    return init_result;
}

__attribute__((visibility("default"))) int nvmlShutdown() {
    shutdowns.fetch_add(1);
    return kSuccess;
}

__attribute__((visibility("default"))) int nvmlDeviceGetCount_v2(unsigned int* count) {
    std::lock_guard lk(mu);
    if (count_result != kSuccess) return count_result;
    *count = static_cast<unsigned int>(figures.size());
    return kSuccess;
}

__attribute__((visibility("default"))) int nvmlDeviceGetHandleByIndex_v2(unsigned int index, DeviceHandle* device) {
    std::lock_guard lk(mu);
    if (index >= figures.size()) return kError;
    *device = reinterpret_cast<DeviceHandle>(static_cast<std::uintptr_t>(index) + 1);
    return kSuccess;
}

__attribute__((visibility("default"))) int nvmlDeviceGetUtilizationRates(DeviceHandle device, Utilization* out) {
    std::lock_guard lk(mu);
    const auto index = reinterpret_cast<std::uintptr_t>(device) - 1;
    if (index >= figures.size() || figures[index] < 0) return kError;
    out->gpu = static_cast<unsigned int>(figures[index]);
    out->memory = 0;
    return kSuccess;
}

}  // extern "C"
