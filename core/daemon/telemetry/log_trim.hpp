#pragma once
// The agent's runs of the logs folder trim, which also refresh the free
// space on the data disk that the sidecar loggers consult.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/log/trim.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/clock.hpp"

namespace strell_core::daemon {

// An unforced run is skipped while the last one started less than this ago.
inline constexpr std::chrono::seconds kTrimSpacing{60};

// Kept in the agent state, shared by both callers (the telemetry step forces
// a run, the main loop's own upkeep does not).
struct TrimRecord {
    std::optional<runtime::Clock::SteadyTime> last_start;
    std::optional<std::uint64_t> free_bytes;  // data disk, as last measured
};

// One run on the blocking pool: the logs folder capped, then the free space
// measured into `record` and the process-wide figure. The caller awaits it at
// once; `record` is stamped even when the job fails, so a failing run is not
// repeated within kTrimSpacing.
boost::asio::awaitable<void> trim_logs_periodically(runtime::BlockingPool& pool, std::filesystem::path root,
                                                    TrimRecord& record, bool force, const runtime::Clock& clock,
                                                    log::TrimLimits limits = {});

// ---- free space on the data disk ----

// The free bytes on the disk of the data root as last measured, shared by the
// whole process; kFreeBytesUnknown when never measured, which the sidecar
// loggers read as plenty of room.
inline constexpr std::uint64_t kFreeBytesUnknown = UINT64_MAX;
std::uint64_t last_data_disk_free() noexcept;
void store_data_disk_free(std::optional<std::uint64_t> bytes) noexcept;

}  // namespace strell_core::daemon
