#pragma once
// Carrying out a command, whether Control sent it or the main loop made it
// from a local request: a place in the engine worker's queue reserved first
// (for a command that has an id), the fold saved and put in place, routing
// brought in line, the fold's statuses published, the agent configuration
// applied, then the follow-up: a download started or joined, one cancelled,
// or a change handed to the engine worker. Each command with an id gets one
// result; one without an id is never answered.
//
// Results go through one door, report_command_result: a command the loop
// made for a local requester is answered to that requester alone, one of
// Control's on Control's command-result key alone.
//
//   bool reconnect = co_await handle_command(id, payload, state, context);

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/control/client.hpp"
#include "core/daemon/engines/engine_change.hpp"
#include "core/daemon/model_downloads/registry.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/semaphore.hpp"
#include "core/state/command.hpp"
#include "core/state/desired.hpp"
#include "core/state/session.hpp"
#include "core/transport/publish.hpp"

namespace strell_core::daemon {

// A local requester's reply slot: none for success, else the failure's text.
using LocalWaiter = runtime::OneShotSender<std::optional<std::string>>;
using LocalWaiters = std::map<std::string, LocalWaiter>;

// The id of the `n`th command of a kind the loop makes for local requesters:
// "local-{kind}-{n}" behind a first byte that UTF-8 text never holds. Control's
// ids are JSON strings, so none of them can be one: a Control command named
// like a local one is still Control's, and no result crosses over.
std::string local_command_id(std::string_view kind, std::uint64_t n);
bool is_local_command_id(std::string_view id);
// The id as logs show it.
std::string_view shown_command_id(std::string_view id);

// What commands change; the main loop's own, lent for the call.
struct CommandState {
    state::DesiredState& desired;
    model_downloads::DownloadRegistry& downloads;
    LocalWaiters& waiters;
    std::optional<state::Session>& session;
};

// What commands reach besides that.
struct CommandContext {
    std::filesystem::path root;
    bool headless = true;
    transport::OptionalTransport publishers;
    // None once the worker has stopped.
    std::optional<EngineWorkerHandle> engine_worker;
    control::SharedControlClient control;
    // How downloads start, and where model files live.
    model_downloads::DownloadContext launch;
    // Brings routing in line with the live desired state; unset: nothing to do.
    std::function<boost::asio::awaitable<void>(bool apply_policy)> apply_routing;
};

inline constexpr std::string_view kStatusReported = "status reported";
inline constexpr std::string_view kModelDeployed = "model deployed";
inline constexpr std::string_view kDeployReplaced = "deploy replaced by a newer one";

transport::CommandResult command_completed(std::string output);
transport::CommandResult command_failed(std::string output);

// A local command's result to the requester registered for it (without
// waiting; one that has gone loses it), any other on Control's key.
boost::asio::awaitable<void> report_command_result(LocalWaiters& waiters, transport::OptionalTransport publishers,
                                                   std::string command_id, transport::CommandResult result);

// A job's end: with a command id its result ("failed" with `error` when
// there is one), without one a present error is only logged.
boost::asio::awaitable<void> run_background_job(LocalWaiters& waiters, transport::OptionalTransport publishers,
                                                std::string output, std::optional<std::string> command_id,
                                                std::optional<std::string> error);

// Hands `change` to the engine worker, with `permit` when one is held; a
// refusal answers the command (when it has an id) with why.
boost::asio::awaitable<void> queue_engine_change(EngineChangeKind change, LocalWaiters& waiters,
                                                 const CommandContext& context,
                                                 std::optional<runtime::Semaphore::Permit> permit,
                                                 std::optional<std::string> command_id);

// Cancels every running download and answers all the commands waiting on
// them (starters included) with "deploy cancelled" now, through the
// context's transport; what those downloads report later is ignored. For a
// device registered anew, whose predecessor's deployments go.
boost::asio::awaitable<void> abandon_downloads(CommandState state, CommandContext context);

// Carries out one command. True when an accepted agent configuration asks
// for the control session to be opened again.
boost::asio::awaitable<bool> handle_command(std::optional<std::string> command_id, state::CommandPayload payload,
                                            CommandState state, const CommandContext& context);

}  // namespace strell_core::daemon
