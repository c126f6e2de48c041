#pragma once
// One engine's supervisor: the only caller of its engine's start, change and
// stop operations. It takes what the engine worker put in its slot, applies
// each new desired state and reports it, checks the engine against each
// refreshed state and starts it again when it went down (after a growing
// wait when it keeps going down right after its starts) or when the last
// state it was given failed while it ran on, restarts it on
// request, fetches its build and loads models ahead, and keeps its entry in
// the health table. A retry is tried when its wait is over, against the last
// state the task was given, so that the wait it logs is the wait it takes.
// On shutdown it stops the engine and ends.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/daemon/engines/engine_slot.hpp"
#include "core/engines/engine.hpp"
#include "core/runtime/clock.hpp"

namespace strell_core::daemon {

inline constexpr std::string_view kEngineTaskTarget = "strell_core::daemon::engine_task";

// A start that stays up this long resets the failure count.
inline constexpr std::chrono::seconds kHealthyRun{15};

// The wait after the n-th failure in a row: 2, 4, 8, 16, then 30 s.
std::chrono::seconds retry_wait(std::uint32_t failures);

// The pipelines of `desired` that an engine serving `kinds` must run: every
// installed one of those kinds that is set to serve or is a classifier, in
// the state's order, then every routed local one of those kinds under the
// name the routing gives it.
std::vector<state::Pipeline> engine_pipelines_for(const state::DesiredState& desired,
                                                  const std::vector<std::string>& kinds);

// Waits until the clock's `at`; unset: a steady timer of the real clock.
using RetryTimer = std::function<boost::asio::awaitable<void>(runtime::Clock::SteadyTime at)>;

struct EngineTaskArgs {
    std::size_t index = 0;  // in the engine list, and the health table
    std::vector<std::string> kinds;
    std::filesystem::path root;
    bool headless = true;
    std::unique_ptr<engines::Engine> engine;
    http::Client client;
    runtime::Watch<bool> shutdown{false};
    std::shared_ptr<HealthTable> health;
    std::shared_ptr<EngineSlot> slot;
    EngineReportWatch report{EngineReport{}};
    const runtime::Clock* clock = &runtime::real_clock();
    RetryTimer wait_until{};
};

// Runs until the shutdown signal turns true, then stops the engine and
// writes its report's `ended`.
boost::asio::awaitable<void> run_engine_task(EngineTaskArgs args);

}  // namespace strell_core::daemon
