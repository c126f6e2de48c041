#pragma once
// The runner's arms for `models` (list, available, deploy, serve, stop,
// remove, set) and the older `serve`: the device's models through the
// running agent, Control's offer and its deploy request, and the two waits
// that follow a deploy until the model is installed and a serve until the
// model answers.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "app/console/console.hpp"
#include "app/models/models_args.hpp"
#include "core/daemon/ipc/agent_calls.hpp"
#include "core/base/error.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace tarnwick::models {

struct WaitSettings {
    // `models deploy --wait`: the pause between looks, and how long the model
    // may take to appear on the device at all.
    std::chrono::milliseconds deploy_poll{2'000};
    std::chrono::milliseconds deploy_arrival_limit{120'000};
    // `models serve --wait`: the pause between looks.
    std::chrono::milliseconds load_poll{500};
};

struct ModelsContext {
    std::filesystem::path root;
    console::Console console;
    // Outlives the call.
    strell_core::runtime::BlockingPool& blocking;
    strell_core::daemon::agent_calls::AgentCallSettings agent;
    WaitSettings waits;
};

// `models` with its child; none lists, as `models list` does. `json` is
// the group's `--json`, which the list and the catalogue read.
boost::asio::awaitable<strell_core::Result<void>> run_models(bool json, std::optional<ModelsSubcommand> child,
                                                             ModelsContext context);

// The older `serve MODEL`: `models serve` without a wait, or with `stop`
// (its `--stop`) `models stop`.
boost::asio::awaitable<strell_core::Result<void>> run_serve(std::string model, bool stop, ModelsContext context);

}  // namespace tarnwick::models
