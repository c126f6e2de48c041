/*
 * Shapes engine and GPU facts into the values the status publishes, with no shared state.
 */
#include "core/daemon/status/engine_views.hpp"

namespace strell_core::daemon::status {

GpuView gpu_view(const ListedGpu& gpu) {
    return GpuView{gpu.device, gpu.name, gpu.total_mib * kBytesPerMib, gpu.free_mib * kBytesPerMib};
}

std::optional<EngineHealth> published_engine_report(EngineHealth report,
                                                    const std::optional<std::string>& last_failure) {
    if (report.running) {
        report.error.reset();
    } else {
        report.error = last_failure;
        report.build.reset();
    }
    // An engine that is down with no models is dropped here even when `last_failure` has just been
    // filled in.
    if (!report.running && report.models.empty() && report.left_out.empty()) return std::nullopt;
    return report;
}

}  // namespace strell_core::daemon::status
