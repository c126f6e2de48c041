#pragma once
// The engine worker: the one owner of the local engines. Every other part
// of the agent puts an EngineChange on its queue and goes on. The worker
// numbers each new desired state with a generation, folds bursts of changes
// into one, hands the work to one engine task per engine through that
// engine's slot, and starts a job task for each change somebody waits for;
// their answers, and the engines' health, come back to the main loop on the
// job-outcome channel.
//
//   EngineContext ctx = build_engine_context(ex, root, headless, events, {...});
//   EngineWorker worker = start_reconciler(ex, std::move(ctx));
//   send_engine_change(worker.handle, desired);

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/daemon/engines/engine_change.hpp"
#include "core/daemon/engines/engine_task.hpp"
#include "core/daemon/engines/make_engines.hpp"
#include "core/http/client.hpp"
#include "core/update/task.hpp"

namespace strell_core::daemon {

struct EngineContext {
    std::filesystem::path root;
    bool headless = true;
    engines::EngineList engines;
    http::Client client;
    // A placeholder without a receiver until start_reconciler replaces it.
    JobOutcomeSender outcomes;
    // Where agent updates go; none (or closed): the updater is not running.
    std::optional<UpdateQueue> updates{};
    const runtime::Clock* clock = &runtime::real_clock();
    // How the engine tasks wait for a retry on that clock; unset: real time.
    RetryTimer retry_timer{};
    // The run's blocking pool; with it the worker starts the updater.
    runtime::BlockingPool* pool = nullptr;
    update::StagingSettings staging{};
};

// The engine list from make_engines with `events` for the language-model
// engine (whose swap watcher runs on `ex`), the shared HTTP client, the
// settings' pool and staging settings, and a placeholder outcome sender. Fails when the HTTP client can't be built.
Result<EngineContext> build_engine_context(const boost::asio::any_io_executor& ex, std::filesystem::path root,
                                           bool headless,
                                           engines::llm::EngineEventSender events,
                                           EngineListSettings settings);

struct EngineWorker {
    EngineWorkerHandle handle;
    JobOutcomeReceiver outcomes;  // the main loop's to read
};

// Starts the worker on `ex` with the context, which it owns from now on.
EngineWorker start_reconciler(const boost::asio::any_io_executor& ex, EngineContext ctx);

}  // namespace strell_core::daemon
