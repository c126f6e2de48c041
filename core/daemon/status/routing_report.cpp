/*
 * Lists the pipelines that a policy's backups expect on this device but that it does not serve.
 */
#include "core/daemon/status/routing_report.hpp"

#include <algorithm>
#include <variant>

namespace strell_core::daemon::status {

std::vector<std::string> missing_backups(const std::vector<state::BackupDestination>& backups,
                                         const std::function<bool(std::string_view pipeline_id)>& serves) {
    std::vector<std::string> missing;
    const std::size_t tried = std::min(backups.size(), kRouteBackupsTried);
    for (std::size_t i = 0; i < tried; ++i) {
        const auto* device = std::get_if<state::BackupDevice>(&backups[i]);
        // Skips backups elsewhere and device backups without a pipeline id or model; they still
        // use up a place within the limit.
        if (!device || !device->pipeline_id || device->model.empty()) continue;
        const std::string& id = *device->pipeline_id;
        if (serves(id)) continue;
        // Backups naming a, b and a again give a, b.
        if (std::find(missing.begin(), missing.end(), id) == missing.end()) missing.push_back(id);
    }
    return missing;
}

}  // namespace strell_core::daemon::status
