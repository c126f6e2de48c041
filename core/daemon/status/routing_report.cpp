#include "core/daemon/status/routing_report.hpp"

#include <algorithm>
#include <variant>

namespace strell_core::daemon::status {

std::optional<boost::json::value> described_destination(const state::Destination& destination) {
    auto described = state::describe_destination(destination);
    if (!described) return std::nullopt;
    return boost::json::value(std::move(*described));
}

bool breaker_entry_forgotten(const BreakerFailures& entry, std::chrono::steady_clock::time_point now) {
    return entry.latest_failure && now - *entry.latest_failure >= kFailingForgottenAfter;
}

std::vector<FailingDestination> failing_destinations(const std::vector<BreakerFailures>& entries,
                                                     std::chrono::steady_clock::time_point now,
                                                     std::chrono::system_clock::time_point wall_now) {
    struct Listed {
        std::chrono::steady_clock::time_point first;
        FailingDestination shown;
    };
    std::vector<Listed> listed;
    for (const BreakerFailures& e : entries) {
        if (breaker_entry_forgotten(e, now)) continue;
        if (!e.first_failure || !e.latest_failure || !e.failure_class || !e.destination) continue;
        if (*e.latest_failure - *e.first_failure < kFailingListedAfter) continue;

        std::optional<std::uint64_t> since;
        const auto first_on_wall = wall_now - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                  now - *e.first_failure);
        const auto secs = std::chrono::floor<std::chrono::seconds>(first_on_wall.time_since_epoch()).count();
        if (secs >= 0) since = static_cast<std::uint64_t>(secs);

        listed.push_back({*e.first_failure, FailingDestination{*e.destination, e.rule_id, *e.failure_class, since}});
    }
    std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) { return a.first < b.first; });
    if (listed.size() > kFailingListedMax) listed.resize(kFailingListedMax);

    std::vector<FailingDestination> out;
    out.reserve(listed.size());
    for (auto& l : listed) out.push_back(std::move(l.shown));
    return out;
}

std::vector<std::string> missing_backups(const std::vector<state::BackupDestination>& backups,
                                         const std::function<bool(std::string_view pipeline_id)>& serves) {
    std::vector<std::string> missing;
    const std::size_t tried = std::min(backups.size(), kRouteBackupsTried);
    for (std::size_t i = 0; i < tried; ++i) {
        const auto* device = std::get_if<state::BackupDevice>(&backups[i]);
        if (!device || !device->pipeline_id || device->model.empty()) continue;
        const std::string& id = *device->pipeline_id;
        if (serves(id)) continue;
        if (std::find(missing.begin(), missing.end(), id) == missing.end()) missing.push_back(id);
    }
    return missing;
}

}  // namespace strell_core::daemon::status
