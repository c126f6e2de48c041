#pragma once
// `finish-disconnects --after PID`: what puts the coding apps back that were
// still open when the agent quit. The quitting agent starts it; it waits for
// that agent's process to end, then, round after round, carries out the
// waiting disconnects whose apps have closed, until none is left or an agent
// answers on the pipe again (which then carries them out itself).
//
// One runs per data root: a second finds `finish-disconnects.lock` locked
// and ends at once. It creates nothing: a data root that is gone (or going:
// its removal mark is there) or without a connect folder ends it, checked
// again before every round, so that an `uninstall` that stops the agent
// never sees its data root made again. It prints nothing of its own.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/daemon/ipc/agent_calls.hpp"
#include "core/base/error.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace tarnwick::connect {

inline constexpr std::string_view kFinishDisconnectsLockFile = "finish-disconnects.lock";

struct FinishDisconnectsSettings {
    // How long the quitting agent's process is waited for.
    std::chrono::milliseconds after_limit{60'000};
    // The pause before the next round, given the interval the round asked
    // for; tests shrink it.
    std::function<std::chrono::nanoseconds(std::chrono::seconds)> pause = [](std::chrono::seconds s) {
        return std::chrono::nanoseconds(s);
    };
};

boost::asio::awaitable<strell_core::Result<void>> run_finish_disconnects(
    std::optional<std::uint32_t> after, std::filesystem::path root, strell_core::runtime::BlockingPool& blocking,
    strell_core::daemon::agent_calls::AgentCallSettings agent, FinishDisconnectsSettings settings);

}  // namespace tarnwick::connect
