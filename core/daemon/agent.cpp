/*
 * Runs the agent from start-up to shutdown. run_daemon puts the run on a strand of its own and
 * waits for it; there run_on_strand builds the state through start_agent, moves it with the event
 * channels into a Loop, handles one event after another until a handler returns false, and then
 * shuts down. Background tasks report failures through a channel the loop reads, so a failed task
 * can end the run. daemon_start performs the start-up alone, without a loop.
 */
#include "core/daemon/agent.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "core/daemon/agent_loop.hpp"
#include "core/platform/session_end.hpp"
#include "core/settings/facts.hpp"
#include "core/runtime/pool_executor.hpp"

namespace strell_core::daemon {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

std::atomic<std::uint64_t> g_local_removals{0};

}  // namespace

std::string next_local_removal_id() {
    // fetch_add returns the value before the increment, so the first id uses 0. Relaxed order is
    // enough, because the number has to be distinct but orders no other memory.
    return local_command_id("remove", g_local_removals.fetch_add(1, std::memory_order_relaxed));
}

namespace agent_loop {
namespace {

// The run itself, on the strand run_daemon gives it: every wait it races
// against another (`||`) is cancelled from the same strand it runs on.
asio::awaitable<Result<void>> run_on_strand(asio::any_io_executor io, runtime::BlockingPool& pool, AgentEnv env,
                                            RequestReceiver requests, AgentSettings settings) {
    auto ex = co_await asio::this_coro::executor;
    auto failure_channel = runtime::channel<TaskFailure>(kTaskFailureCapacity);
    TaskFailureSender failures = std::move(failure_channel.first);
    // Caught from here on: a signal during the start-up is taken by the loop.
    auto signals = std::make_unique<SignalWatch>(io, report_task_failure("signal catcher", failures));
    auto started = co_await start_agent(io, pool, env, settings, failures);
    if (!started) co_return unexpected(std::move(started.error()));

    // The receivers are taken out and their members reset before the context moves into the loop,
    // so it carries no emptied receivers. This one is dereferenced unchecked and must be there
    // after a successful start; the two below may be absent.
    runtime::Receiver<UsageRecord> usage_rx = std::move(*started->usage_receiver);
    started->usage_receiver.reset();
    std::optional<JobOutcomeReceiver> outcomes = std::move(started->job_outcomes);
    started->job_outcomes.reset();
    std::optional<runtime::Receiver<engines::llm::SwapEvent>> engine_events = std::move(started->engine_events);
    started->engine_events.reset();
    LoopChannels channels{std::move(requests), platform::session_end_task(), std::move(usage_rx),
                          install_log_channel(), std::move(failure_channel.second), std::move(outcomes),
                          std::move(engine_events)};
    // Has to be read before the context is moved into the loop in the next statement.
    const auto period = telemetry_period(started->desired.telemetry_interval_secs);
    Loop loop(pool, std::move(env), std::move(settings), std::move(*started), ex, std::move(channels), period,
              std::move(signals));
    loop.io = io;
    co_await begin_loop(loop);

    for (;;) {
        // Set again on every turn, so an interval changed by the last event applies to the next
        // wait.
        loop.sources.set_telemetry_period(telemetry_period(loop.ctx.desired.telemetry_interval_secs),
                                          std::chrono::steady_clock::now());
        LoopEvent event = co_await next_loop_event(loop.sources);
        // The handler gets a reference into the event, so the event must stay alive until the step
        // has been awaited; both are locals of the same turn.
        asio::awaitable<bool> step = std::visit([&loop](auto& e) { return on_event(loop, e); }, event);
        const bool go_on = co_await std::move(step);
        if (!go_on) break;
    }
    // Closed before the shutdown begins, so the request channel is already shut while the rest is
    // being stopped.
    loop.sources.close_requests();
    Result<void> ended = co_await shut_down(loop);
    // A failed task is reported only after the shutdown has run, and it takes precedence over the
    // shutdown's own result.
    if (loop.failed)
        co_return unexpected(CoreError::other("the " + loop.failed->task + " failed: " + loop.failed->error));
    co_return ended;
}

}  // namespace
}  // namespace agent_loop

serve::DrainSettings stop_drain_settings() {
    serve::DrainSettings s;
    // Without an override the limit stays at the default of DrainSettings.
    if (auto limit = facts::test_timing("drain_limit")) s.limit = *limit;
    return s;
}

asio::awaitable<Result<DaemonContext>> daemon_start(runtime::BlockingPool& pool, AgentEnv env,
                                                    AgentSettings settings) {
    const auto here = co_await asio::this_coro::executor;
    auto io = runtime::pool_executor(here);
    // A start on its own has no loop to end: its tasks' failures are logged only.
    TaskFailureSender unread = runtime::channel<TaskFailure>(1).first;
    auto started = co_await agent_loop::start_agent(io, pool, env, settings, std::move(unread));
    co_return started;
}

asio::awaitable<Result<void>> run_daemon(runtime::BlockingPool& pool, AgentEnv env, RequestReceiver requests,
                                         AgentSettings settings) {
    // The agent's tasks run beside each other, each on a strand of its own,
    // whatever strand the caller runs on.
    const auto here = co_await asio::this_coro::executor;
    // The tasks get the underlying pool executor rather than the caller's, which may itself be a
    // strand and would make them take turns.
    auto io = runtime::pool_executor(here);
    auto strand = runtime::own_strand(io);
    auto run = agent_loop::run_on_strand(io, pool, std::move(env), std::move(requests), std::move(settings));
    // The caller is suspended until the run ends, so the pool, which is passed by reference, must
    // outlive this call.
    Result<void> ended = co_await asio::co_spawn(strand, std::move(run), asio::use_awaitable);
    co_return ended;
}

}  // namespace strell_core::daemon
