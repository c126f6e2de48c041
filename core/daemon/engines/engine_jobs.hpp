#pragma once
// What the engine worker tells the main loop: the engines' health whenever
// an entry changes (EngineStatuses), and the end of each change somebody
// waits for, once the engines it concerns have reported its generation.
// Every answer goes after a fresh EngineStatuses, so the loop sees the
// engines as that generation left them before it answers the command.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/daemon/api/job_outcome.hpp"
#include "core/daemon/engines/engine_slot.hpp"
#include "core/runtime/semaphore.hpp"

namespace strell_core::daemon {

// Returns once the flag is set.
boost::asio::awaitable<void> until_set(runtime::Watch<bool> flag);
// Returns once the engine's task has written its last report.
boost::asio::awaitable<void> until_ended(EngineReportWatch report);

// An engine a job waits for: its name and its report.
struct ReportSource {
    std::string name;
    EngineReportWatch report;
};

// The engines whose report for `generation` (or a later one) carries an
// error, with that error; an engine whose task ended first is skipped.
boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>> await_engine_reports(
    std::uint64_t generation, std::vector<ReportSource> engines);

// None, the one error alone, or "{name}: {error}" joined with "; ".
std::optional<std::string> join_engine_errors(const std::vector<std::pair<std::string, std::string>>& errors);

// Sends EngineStatuses after every change of the table, until the channel's
// receiver is gone or `stop` turns true.
boost::asio::awaitable<void> publish_engine_statuses(std::shared_ptr<const HealthTable> health, JobOutcomeSender outcomes,
                                                     runtime::Watch<bool> stop);

struct ApplyWaiter {
    std::string text;
    std::optional<std::string> command_id;
    std::optional<std::string> pipeline_id;
    std::optional<std::string> kind;
    std::optional<runtime::Semaphore::Permit> permit;
};

struct UnloadJob {
    std::string pipeline_id;
    std::string model_file;
    std::string text;
    std::optional<std::string> command_id;
    std::optional<runtime::Semaphore::Permit> permit;
};

// JobFinished for one waiter once the engines have reported `generation`.
boost::asio::awaitable<void> await_apply_job(std::uint64_t generation, std::vector<ReportSource> engines,
                                             ApplyWaiter waiter, std::shared_ptr<const HealthTable> health,
                                             JobOutcomeSender outcomes);

// ModelUnloaded, carrying the permit, once the engines have reported `generation`.
boost::asio::awaitable<void> await_unload_job(std::uint64_t generation, std::vector<ReportSource> engines, UnloadJob job,
                                              std::shared_ptr<const HealthTable> health, JobOutcomeSender outcomes);

}  // namespace strell_core::daemon
