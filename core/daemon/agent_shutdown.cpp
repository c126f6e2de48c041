#include "core/daemon/agent_loop.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include "core/log/log.hpp"
#include "core/serve/drain.hpp"
#include "core/settings/paths.hpp"
#include "core/programs/process_utils.hpp"
#include "core/platform/session_end.hpp"
#include "core/runtime/bounded.hpp"
#include "core/telemetry/analytics.hpp"
#include "core/update/boot_guard.hpp"

namespace strell_core::daemon::agent_loop {

namespace fs = std::filesystem;

namespace {

// How often the stop looks whether a job it gives time to has ended.
constexpr std::chrono::milliseconds kJobPoll{20};

asio::awaitable<void> close_link(std::shared_ptr<ControlLink> link) { co_await link->close(); }

asio::awaitable<void> engines_stopped(runtime::OneShotReceiver<EnginesStopped> reply) {
    (void)co_await reply.recv();
}

// Asks the engine worker to stop every engine and waits a while for it.
asio::awaitable<void> stop_engines(Loop& loop) {
    DaemonContext& ctx = loop.ctx;
    if (!ctx.engine_worker) co_return;
    auto reply = runtime::oneshot<EnginesStopped>();
    const EngineSend sent =
        send_to_engine_worker(*ctx.engine_worker, engine_change::StopEngines{std::move(reply.first)});
    ctx.engine_worker.reset();
    if (sent != EngineSend::sent) co_return;
    auto waiting = engines_stopped(std::move(reply.second));
    const bool stopped =
        co_await runtime::finish_within("stopping the engines", std::move(waiting), loop.settings.engines_stop_limit);
    if (!stopped) LOG_WARN(kDaemonTarget, "engines did not stop in time; exiting anyway");
}

// The staged program on trial beside the installed one, then the restart,
// which ends the process; what comes back is why not.
asio::awaitable<Result<void>> commit_staged_update(Loop& loop) {
    LOG_INFO(kDaemonTarget, "committing staged update");
    const fs::path root = loop.env.root;
    update::RestartAgent restart = loop.settings.restart_agent;
    auto commit = [root, restart]() -> Result<void> {
        if (auto put = update::put_staged_update_on_trial(root); !put) return put;
        return restart(root);
    };
    std::optional<Result<void>> committed;
    std::string failure;
    try {
        Result<void> done = co_await loop.pool.run(std::move(commit));
        committed.emplace(std::move(done));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!committed) committed.emplace(unexpected(CoreError::other(std::move(failure))));
    // The run ends with it; standard error may lead nowhere.
    if (!*committed) LOG_ERROR(kDaemonTarget, "staged update not committed", {"error", committed->error().to_string()});
    co_return std::move(*committed);
}

// Waits until the job has ended or the deadline has passed.
template <class T>
asio::awaitable<void> until_ended(const std::shared_ptr<JobEnd<T>>& job, std::chrono::steady_clock::time_point deadline) {
    if (!job) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!job->done() && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(std::min<std::chrono::steady_clock::duration>(kJobPoll, deadline - std::chrono::steady_clock::now()));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<std::optional<std::string>> untick_job(runtime::BlockingPool& pool, fs::path root,
                                                       std::chrono::milliseconds lock_limit) {
    auto job = [root, lock_limit] { untick_for_stop(root, lock_limit); };
    try {
        co_await pool.run(std::move(job));
    } catch (const std::exception& e) {
        co_return std::string(e.what());
    }
    co_return std::nullopt;
}

// A disconnect that waits for its app gets a program of its own that
// carries it out once the app has closed, since this one is going.
asio::awaitable<void> leave_waiting_disconnects(Loop& loop) {
    auto start = [root = loop.env.root]() -> std::optional<std::error_code> {
        if (!has_waiting_disconnect(paths::connect_state_dir(root))) return std::nullopt;
        return process_utils::start_detached(root, {"finish-disconnects", "--after", std::to_string(::getpid())});
    };
    const auto started = co_await on_pool(loop.pool, start);
    if (started && !*started) co_return;
    if (started && !**started) {
        LOG_INFO(kDaemonTarget, "waiting for open apps to close, to put them back");
        co_return;
    }
    const std::string error = started ? (*started)->message() : std::string("the job failed to complete");
    LOG_WARN(kDaemonTarget, "open apps go back when Strell next runs", {"error", error});
}

// The stop takes the connected apps off the gateway, remembered so that the
// next run ticks them again once a model serves.
asio::awaitable<void> take_connected_apps_off(Loop& loop) {
    ConnectedAppsState& apps = loop.apps;
    const ConnectedAppsSettings& limits = loop.settings.connected_apps;
    apps.stop->store(true);
    const auto deadline = std::chrono::steady_clock::now() + limits.stop_jobs_limit;
    co_await until_ended(apps.sync_run, deadline);
    co_await until_ended(apps.waiting_run, deadline);
    apps.sync_run.reset();
    apps.waiting_run.reset();

    auto unticking = untick_job(loop.pool, loop.env.root, limits.untick_lock_limit);
    const auto ended = co_await runtime::finish_within<std::optional<std::string>>(
        "untick at the stop", std::move(unticking), limits.untick_limit);
    if (!ended)
        LOG_WARN(kDaemonTarget, "connected apps not all unticked in time");
    else if (*ended)
        LOG_WARN(kDaemonTarget, "connected apps not unticked", {"error", **ended});
    co_await leave_waiting_disconnects(loop);
}

// New requests are refused from here on; replies in flight get the drain's
// limit to finish, and the event streams still open then end with an error
// event in their client's API.
asio::awaitable<void> drain_gateway_for_stop(Loop& loop) {
    if (!loop.ctx.gateway) co_return;
    const std::shared_ptr<serve::GatewayDrain> drain = loop.ctx.gateway->drain;
    const std::string_view why = loop.restart_for_update ? "the agent restarts for an update" : "the agent is stopping";
    const std::size_t in_flight = drain->in_flight.load(std::memory_order_acquire);
    if (in_flight > 0)
        LOG_INFO(kDaemonTarget, "letting the replies in flight finish before the stop", {"replies", in_flight}, {"why", why});
    const serve::DrainOutcome drained = co_await serve::drain_gateway(drain, loop.settings.gateway_drain);
    if (drained.open_at_limit == 0) co_return;
    LOG_WARN(kDaemonTarget, "ended replies still open when the stop's wait was over", {"replies", drained.open_at_limit},
             {"ended_with_error_event", drained.ended}, {"why", why});
}

}  // namespace

asio::awaitable<bool> on_event(Loop&, loop_event::Interrupt&) {
    LOG_INFO(kDaemonTarget, "interrupt received; shutting down");
    co_return false;
}

asio::awaitable<bool> on_event(Loop&, loop_event::Terminate&) {
    LOG_INFO(kDaemonTarget, "terminate received; shutting down");
    co_return false;
}

asio::awaitable<bool> on_event(Loop&, loop_event::HangUp&) {
    LOG_INFO(kDaemonTarget, "hangup received; shutting down");
    co_return false;
}

asio::awaitable<bool> on_event(Loop&, loop_event::SessionEnding&) {
    LOG_INFO(kDaemonTarget, "the OS session is ending; shutting down");
    co_return false;
}

asio::awaitable<bool> on_event(Loop& loop, loop_event::TaskFailed& e) {
    LOG_ERROR(kDaemonTarget, "a task the agent can't run without has ended; shutting down", {"task", e.failure.task},
              {"error", e.failure.error});
    loop.failed = std::move(e.failure);
    co_return false;
}

asio::awaitable<Result<void>> shut_down(Loop& loop) {
    DaemonContext& ctx = loop.ctx;
    co_await drain_gateway_for_stop(loop);
    transport::OptionalTransport open = control_transport(loop);
    // Without a router, what went out just before the end may not have
    // arrived: it goes again with the next run, with whatever the gateway
    // still holds. Over a session that reaches one, it has.
    {
        AnalyticsScope scope = analytics_scope(loop);
        if (!open || !open->session || !open->session->has_router()) resend_after_reconnect(scope);
        const bool flushed = flush_analytics(scope);
        const bool reported = report_app_changes(scope, {});
        if (flushed || reported) telemetry::save_analytics_state(scope.state, scope.root);
    }
    // Downloads end with the run; their partial files go with them.
    for (auto& running : ctx.downloads.downloads) running.second.cancel.cancel();
    ctx.downloads.downloads.clear();
    ctx.downloads.download_progress.clear();
    if (open) {
        std::string version(agent_version());
        auto offline = transport::publish_offline(open, std::move(version), loop.settings.control_close_limit);
        co_await std::move(offline);
    }
    platform::mark_session_end_handled();
    rebuild_status(loop, false);
    // An update's restart leaves the apps as they are: the new program serves them.
    if (!loop.restart_for_update) co_await take_connected_apps_off(loop);
    co_await stop_engines(loop);
    if (open && open->session) {
        auto closing = close_link(open->session);
        const bool closed =
            co_await runtime::finish_within("closing the control session", std::move(closing), loop.settings.control_close_limit);
        if (!closed) LOG_WARN(kDaemonTarget, "control session not closed in time; going on");
    }
    if (ctx.connection) {
        ctx.connection->transport.reset();
        ctx.connection->commands.reset();
    }
    const fs::path marker = ctx.running_marker;
    auto remove_marker = [marker] {
        std::error_code ec;
        fs::remove(marker, ec);
    };
    (void)co_await on_pool_void(loop.pool, remove_marker);
    // A stop that was asked for is no failed start of an update on trial.
    if (!loop.failed) {
        auto give_back = [root = loop.env.root] { update::give_back_start(root, agent_version()); };
        (void)co_await on_pool_void(loop.pool, give_back);
    }
    ctx.serving_stop.cancel();
    if (ctx.claude_gateway_task) ctx.claude_gateway_task->cancel();
    ctx.control_tasks->stop.cancel();
    ctx.pipe_stop.cancel();
    // The run ends only after the pipe's last replies (the one to Shutdown
    // among them) are written; the server bounds that wait itself.
    if (ctx.pipe_closed) {
        auto closed = ctx.pipe_closed->recv();
        (void)co_await std::move(closed);
    }
    if (loop.restart_for_update) {
        Result<void> committed = co_await commit_staged_update(loop);
        co_return committed;
    }
    co_return Result<void>{};
}

}  // namespace strell_core::daemon::agent_loop
