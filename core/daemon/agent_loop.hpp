#pragma once
// The agent's main loop as its handlers see it: the state of one run's loop,
// the steps several handlers share (agent_loop.cpp), and the handlers, one
// file for each kind of event: Control's commands (agent_commands.cpp), the
// local requests (agent_requests.cpp) with the reload (agent_reload.cpp), the
// ticks and usage records (agent_ticks.cpp), the engines' and models' events
// (agent_engine_events.cpp), the update checks and requests
// (agent_updates.cpp), and the events that end the loop with the shutdown
// (agent_shutdown.cpp). The start-up is in agent_start.cpp; agent.cpp
// runs the loop itself, handing each event to its handler. Everything here
// runs on the main loop's task.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/daemon/agent.hpp"
#include "core/daemon/analytics/analytics.hpp"
#include "core/daemon/analytics/setup_tracking.hpp"
#include "core/daemon/deploy/commands.hpp"
#include "core/daemon/loop_events.hpp"
#include "core/daemon/serving/routing_state.hpp"
#include "core/daemon/status_builder.hpp"
#include "core/daemon/connected_apps.hpp"
#include "core/daemon/telemetry/telemetry_step.hpp"
#include "core/daemon/telemetry/usage.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/state/command.hpp"
#include "core/transport/publish.hpp"

namespace strell_core::daemon::agent_loop {

namespace asio = boost::asio;

// Runs `job` on the blocking pool; none when it failed to complete (threw).
// The job is taken from a named local: GCC 12 destroys a lambda temporary
// that lives across the suspension twice.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> on_pool(runtime::BlockingPool& pool, F& job) {
    std::optional<std::invoke_result_t<F&>> out;
    try {
        auto result = co_await pool.run(std::move(job));
        out.emplace(std::move(result));
    } catch (const std::exception&) {
    }
    co_return out;
}

// The same for jobs without a result: false when it failed to complete.
template <class F>
asio::awaitable<bool> on_pool_void(runtime::BlockingPool& pool, F& job) {
    try {
        co_await pool.run(std::move(job));
    } catch (const std::exception&) {
        co_return false;
    }
    co_return true;
}

// The housekeeping pass that confirms an update on trial: the sixth, as the
// first comes at once, about 25 s into the run.
inline constexpr int kUpdateConfirmPasses = 6;

// The state of one run's loop.
struct Loop {
    Loop(runtime::BlockingPool& p, AgentEnv e, AgentSettings s, DaemonContext c, const asio::any_io_executor& ex,
         LoopChannels channels, std::chrono::seconds telemetry, std::unique_ptr<SignalWatch> signals)
        : pool(p),
          env(std::move(e)),
          settings(std::move(s)),
          ctx(std::move(c)),
          sources(ex, std::move(channels), telemetry, std::move(signals)) {}
    runtime::BlockingPool& pool;
    // The runtime's own executor (the loop runs on a strand of it).
    asio::any_io_executor io;
    AgentEnv env;
    AgentSettings settings;
    DaemonContext ctx;
    LoopSources sources;
    UsageTotals usage;
    RecentInference recent;
    // Requests answered since the last housekeeping pass, and whether the
    // memory their handling freed is still to go back to the system: it
    // goes once a pass finds the gateway quiet.
    std::uint64_t answered_since_housekeeping = 0;
    bool heap_to_return = false;
    // The device sampler, built once the loop starts, and what the
    // telemetry step leaves for the status.
    std::shared_ptr<SharedSampler> sampler;
    TelemetryOutputs telemetry;
    // Set while a reachability watch the telemetry step started runs.
    std::shared_ptr<std::atomic<bool>> reachability_running = std::make_shared<std::atomic<bool>>(false);
    // Set by the arm that learns an update was staged: the shutdown then
    // leaves the connected apps as they are and ends by swapping the staged
    // program in and restarting.
    bool restart_for_update = false;
    // Housekeeping passes left until this version's update is confirmed
    // healthy; 0: no trial to end.
    int update_countdown = 0;
    // One per local update request on its way through the update task, in
    // the order asked; none for a requester that doesn't wait.
    std::deque<UpdateAnswerSender> update_askers;
    // Stale at first: publish_first_status wrote no file.
    StatusFileState status_file{.stale = true};
    // Local requesters waiting for the result of a command the loop made.
    LocalWaiters waiters;
    // The connected-apps sync and the waiting-changes job.
    ConnectedAppsState apps;
    // The essential task whose end stopped the loop; the run ends with its error.
    std::optional<TaskFailure> failed;
};

// ---- steps the handlers share ----

// A Control client for the session's identity, none without a session.
control::SharedControlClient control_client_for(const std::optional<state::Session>& session);
// The loop's own changes take no permit; a stopped worker is ignored.
void to_engines(const DaemonContext& ctx, EngineChangeKind change);

void rebuild_status(Loop& loop, bool transport_connected);
void rebuild_status(Loop& loop);
// The start's status, from the session and desired state it has read, put
// on the watch before the control pipe answers anyone: a Status asked right
// after a start never gets the placeholder a process begins with (no
// device, needs set-up). The loop's first rebuild follows it.
void publish_first_status(const DaemonContext& ctx, const AgentEnv& env);
// The models the coding tools are offered, from the published status and
// the telemetry step's route preview, put on the served-models watch when
// they changed; every status rebuild does it.
void publish_tool_models(Loop& loop);
// Starts or stops the Claude gateway to match the connected apps.
asio::awaitable<void> sync_claude(Loop& loop);
// After the connected apps changed: the Claude gateway follows, the connect
// revision goes up and the status is rebuilt.
asio::awaitable<void> connected_apps_changed(Loop& loop);
bool control_open(const Loop& loop);
transport::OptionalTransport control_transport(const Loop& loop);
asio::awaitable<void> resume_downloads(Loop& loop, bool counts);

AnalyticsScope analytics_scope(Loop& loop);
ReadinessInputs readiness_inputs(Loop& loop, bool peer_answered);
void prune(Loop& loop);
void gather_analytics(Loop& loop);
void app_changes(Loop& loop, std::vector<connect::AppChange> records);

RoutingTargets routing_targets(DaemonContext& ctx, runtime::BlockingPool& pool, const std::filesystem::path& root,
                               const AgentSettings& settings);
asio::awaitable<void> apply_routing(Loop& loop, bool apply_policy);
CommandContext command_context(Loop& loop);
CommandState command_state(Loop& loop);

void follow_connection(Loop& loop);
asio::awaitable<void> removal_check(Loop& loop, bool fetch);
asio::awaitable<void> online_then_apply(transport::OptionalTransport t, const DaemonContext& ctx);
asio::awaitable<void> reopen_control(Loop& loop);

// ---- the start-up ----

asio::awaitable<Result<DaemonContext>> start_agent(asio::any_io_executor io, runtime::BlockingPool& pool,
                                                   const AgentEnv& env, const AgentSettings& settings,
                                                   TaskFailureSender failures);
asio::awaitable<void> begin_loop(Loop& loop);

// ---- the handlers ----

// One handler per event kind, each true to go on and false to end the loop:
// a new kind without a handler fails to compile instead of being dropped.

// Control's commands.
asio::awaitable<void> carry_out(Loop& loop, std::optional<std::string> id, state::CommandPayload payload);
asio::awaitable<void> carry_out_for(Loop& loop, std::string id, state::CommandPayload payload, LocalWaiter waiter);
asio::awaitable<bool> on_event(Loop& loop, loop_event::CommandReceived& e);

// The local requests, and among them the reload.
asio::awaitable<bool> on_event(Loop& loop, loop_event::AgentRequest& e);
asio::awaitable<void> reload(Loop& loop);

// The ticks and the usage records.
asio::awaitable<bool> on_event(Loop& loop, loop_event::FastTick&);
asio::awaitable<bool> on_event(Loop& loop, loop_event::UsageReceived& e);
asio::awaitable<bool> on_event(Loop& loop, loop_event::TelemetryTick&);
asio::awaitable<bool> on_event(Loop& loop, loop_event::LogCaptured& e);
asio::awaitable<bool> on_event(Loop& loop, loop_event::ReconnectTick&);
asio::awaitable<bool> on_event(Loop& loop, loop_event::LinkReopened&);

// The engines' and the models' events.
asio::awaitable<void> refresh_model_runtime(Loop& loop);
asio::awaitable<void> scan_engine_logs(Loop& loop);
asio::awaitable<bool> on_event(Loop& loop, loop_event::JobOutcome& e);
asio::awaitable<bool> on_event(Loop& loop, loop_event::EngineEvent& e);

// The update checks, the update requests and their outcome.
// `asker` is told what came of it.
void start_update_check(Loop& loop, bool asked, UpdateAnswerSender asker);
void request_update(Loop& loop, UpdateAnswerSender asker);
// What the one who asked is told of an update's outcome.
UpdateAnswer update_answer_of(const update::UpdateResult& result);
// After the outcome's command result: `local` (a locally asked update's
// answer) goes to the oldest asker waiting; a staged update ends the loop for
// the restart; anything else removes the marker of a locally asked update.
asio::awaitable<bool> after_update_outcome(Loop& loop, bool staged, std::optional<UpdateAnswer> local);
asio::awaitable<bool> on_event(Loop& loop, loop_event::UpdateTick&);

// The events that end the loop, and the shutdown.
asio::awaitable<bool> on_event(Loop&, loop_event::Interrupt&);
asio::awaitable<bool> on_event(Loop&, loop_event::Terminate&);
asio::awaitable<bool> on_event(Loop&, loop_event::HangUp&);
asio::awaitable<bool> on_event(Loop&, loop_event::SessionEnding&);
asio::awaitable<bool> on_event(Loop& loop, loop_event::TaskFailed& e);
asio::awaitable<Result<void>> shut_down(Loop& loop);

}  // namespace strell_core::daemon::agent_loop
