/*
 * Runs the trim and the measurement as one pool job, then updates the record and shared figure
 * back in the coroutine.
 */
#include "core/daemon/log_trim.hpp"

#include <exception>

#include "core/daemon/context.hpp"
#include "core/process_utils.hpp"

namespace strell_core::daemon {

boost::asio::awaitable<void> trim_logs_periodically(runtime::BlockingPool& pool, std::filesystem::path root,
                                                    TrimRecord& record, bool force, const runtime::Clock& clock,
                                                    log::TrimLimits limits) {
    const runtime::Clock::SteadyTime now = clock.now();
    // At 59 seconds an unforced run is skipped, at 60 it goes ahead, as it does if the last start
    // lies after now.
    if (!force && record.last_start && *record.last_start <= now && now - *record.last_start < kTrimSpacing)
        co_return;
    auto job = [root, limits] {
        (void)log::cap_logs_folder(root / "logs", limits);
        return process_utils::disk_free_bytes(root);
    };
    // Outer empty means the job threw and the old figures stay; an empty inner value replaces
    // them.
    std::optional<std::optional<std::uint64_t>> measured;
    try {
        measured = co_await pool.run(std::move(job));
    } catch (const std::exception&) {
        // A failed job changes no figure.
    }
    record.last_start = now;
    if (!measured) co_return;
    record.free_bytes = *measured;
    store_data_disk_free(*measured);
}

}  // namespace strell_core::daemon
