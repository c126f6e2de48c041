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

}  // namespace strell_core::daemon
