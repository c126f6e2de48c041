/*
 * Caps the logs folder and measures the free space on the data disk in a single job on the
 * blocking pool. The coroutine then writes the result to the caller's record and to an atomic that
 * other threads can read without that record. Unforced calls too close to the last run return
 * before any job is queued.
 */
#include "core/daemon/telemetry/log_trim.hpp"

#include <atomic>
#include <exception>

#include "core/programs/process_utils.hpp"

namespace strell_core::daemon {

namespace {

std::atomic<std::uint64_t> g_data_disk_free{kFreeBytesUnknown};

}  // namespace

std::uint64_t last_data_disk_free() noexcept { return g_data_disk_free.load(std::memory_order_relaxed); }

void store_data_disk_free(std::optional<std::uint64_t> bytes) noexcept {
    g_data_disk_free.store(bytes.value_or(kFreeBytesUnknown), std::memory_order_relaxed);
}

boost::asio::awaitable<void> trim_logs_periodically(runtime::BlockingPool& pool, std::filesystem::path root,
                                                    TrimRecord& record, bool force, const runtime::Clock& clock,
                                                    log::TrimLimits limits) {
    const runtime::Clock::SteadyTime now = clock.now();
    // A last start 59 s ago skips the run, one 60 s ago does not; a start later than `now` does
    // not hold a run back.
    if (!force && record.last_start && *record.last_start <= now && now - *record.last_start < kTrimSpacing)
        co_return;
    auto job = [root, limits] {
        (void)log::cap_logs_folder(root / "logs", limits);
        return process_utils::disk_free_bytes(root);
    };
    // The outer optional tells whether the job finished, the inner whether the disk could be read.
    // A finished job without a reading overwrites the old figure with unknown, while a thrown one
    // leaves it.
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
