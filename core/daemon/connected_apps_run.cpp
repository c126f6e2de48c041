// The connected-apps sync as the task the telemetry step starts; kept apart
// from the jobs so that only this file compiles Asio's coroutines.

#include <exception>

#include "core/daemon/connected_apps.hpp"
#include "core/daemon/telemetry/telemetry_step.hpp"
#include "core/log/log.hpp"
#include "core/platform/process_helper.hpp"

namespace strell_core::daemon {

boost::asio::awaitable<void> run_connected_apps_sync(SyncRun run) {
    const auto deadline = std::chrono::steady_clock::now() + run.lock_limit;
    auto job = [root = run.data_root, served = run.served, stop = run.stop, sync = run.job, deadline] {
        platform::BlockingDeadlineScope bounded(deadline);
        return sync(root, served, *stop);
    };
    ConnectedAppsSync result;
    try {
        result = co_await run.pool->run(std::move(job));
    } catch (const std::exception& e) {
        LOG_WARN(kMetricsTarget, "updating connected tools failed", {"error", std::string(e.what())});
        result = ConnectedAppsSync{false, true, false};
    }
    if (run.end) run.end->finish(result);
    LocalRequest done(local::ConnectedToolsUpdated{std::move(run.served), result.changed, result.failed,
                                                   result.still_paused});
    if (run.requests) (void)co_await send_local_request(std::move(*run.requests), std::move(done));
}

}  // namespace strell_core::daemon
