#pragma once
// The small views of the status record: one local engine's report
// (EngineHealth, filled by the engines), the enrolled identity (DeviceView) and one GPU found at
// start (GpuView). Plain values, copied into each snapshot.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/daemon/status/debug.hpp"
#include "core/engines/health.hpp"
#include "core/json/record.hpp"

namespace strell_core::daemon::status {

using EngineHealth = engines::EngineHealth;

struct DeviceView {
    std::string device_id;
    std::optional<std::string> name;
    friend bool operator==(const DeviceView&, const DeviceView&) = default;
};

struct GpuView {
    std::string device;
    std::string name;
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;
    friend bool operator==(const GpuView&, const GpuView&) = default;
};

// One GPU as the engine's device listing gives it (memory in MiB).
struct ListedGpu {
    std::string device;
    std::string name;
    std::uint64_t total_mib = 0;
    std::uint64_t free_mib = 0;
};

inline constexpr std::uint64_t kBytesPerMib = 1'048'576;

GpuView gpu_view(const ListedGpu& gpu);

// What a supervisor publishes of its engine's report: the error only while
// the engine is down, the build only while it runs, and nothing at all (an
// empty slot) for an engine that neither runs nor has models to serve or
// leave out.
std::optional<EngineHealth> published_engine_report(EngineHealth report,
                                                    const std::optional<std::string>& last_failure);

}  // namespace strell_core::daemon::status

namespace strell_core::json {

template <>
struct Record<daemon::status::EngineHealth> {
    using T = daemon::status::EngineHealth;
    static constexpr std::string_view name = "EngineHealth";
    static constexpr auto members = std::make_tuple(
        req("kind", &T::kind), req("running", &T::running), req("models", &T::models),
        def("contexts", &T::contexts).omit_empty(), def("budgets", &T::budgets).omit_empty(),
        opt("error", &T::error).omit_none().array_optional(), def("left_out", &T::left_out).omit_empty(),
        opt("build", &T::build).omit_none().array_optional());
};

template <>
struct Record<daemon::status::DeviceView> {
    using T = daemon::status::DeviceView;
    static constexpr std::string_view name = "DeviceView";
    static constexpr auto members =
        std::make_tuple(req("device_id", &T::device_id), opt("name", &T::name).array_optional());
};

template <>
struct Record<daemon::status::GpuView> {
    using T = daemon::status::GpuView;
    static constexpr std::string_view name = "GpuView";
    static constexpr auto members = std::make_tuple(req("device", &T::device), req("name", &T::name),
                                                    req("total_bytes", &T::total_bytes),
                                                    req("free_bytes", &T::free_bytes));
};

}  // namespace strell_core::json
