#include "core/daemon/agent_loop.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

#include "core/daemon/serving/local_serving.hpp"
#include "core/daemon/serving/model_runtime.hpp"
#include "core/daemon/status/catalogue.hpp"
#include "core/daemon/telemetry/log_trim.hpp"
#include "core/settings/facts.hpp"
#include "core/http/client.hpp"
#include "core/log/log.hpp"
#include "core/platform/memory.hpp"
#include "core/platform/supervise.hpp"
#include "core/settings/paths.hpp"
#include "core/runtime/spawn.hpp"
#include "core/serve/context.hpp"
#include "core/daemon/status/status_files.hpp"
#include "core/telemetry/analytics.hpp"
#include "core/transport/keys.hpp"
#include "core/update/boot_guard.hpp"

namespace strell_core::daemon::agent_loop {

namespace fs = std::filesystem;

namespace {

// The liveness step: a session that has reached no router for the silence
// limit is dropped without an offline report; the ticker reopens it.
asio::awaitable<void> watch_router(Loop& loop) {
    ConnectionState& c = *loop.ctx.connection;
    if (!check_connection(c, std::chrono::steady_clock::now())) co_return;
    LOG_WARN(kDaemonTarget, "no connection to Control's router for 30 seconds; reconnecting");
    co_await drop_lost_session(c, runtime::real_clock());
    follow_connection(loop);
    {
        AnalyticsScope scope = analytics_scope(loop);
        resend_after_reconnect(scope);
    }
    gather_analytics(loop);
    co_await removal_check(loop, true);
    rebuild_status(loop);
}

// Puts the catalogue's names on the loop's own request channel.
status::CatalogueNamesSink names_to(RequestSender requests) {
    return [requests](std::map<std::string, std::string> names) -> asio::awaitable<bool> {
        local::CatalogueNames request;
        request.names = std::move(names);
        LocalRequest wrapped(std::move(request));
        const bool sent = co_await send_local_request(requests, std::move(wrapped));
        co_return sent;
    };
}

// Asks Control's catalogue for the display names still missing, while
// Control's routers are reachable; the answer comes back as a request.
void ask_for_catalogue_names(Loop& loop, const asio::any_io_executor& ex) {
    DaemonContext& ctx = loop.ctx;
    std::vector<std::string> ids;
    ids.reserve(ctx.desired.pipelines.size());
    for (const auto& entry : ctx.desired.pipelines) ids.push_back(state::pipeline_id(entry.pipeline));
    const auto ask = status::ask_catalogue_names(ctx.catalogue_asks, control_open(loop), ctx.control_client != nullptr,
                                                 ctx.removed_from_control, ids, ctx.model_names,
                                                 std::chrono::steady_clock::now());
    if (ask.empty()) return;
    runtime::spawn(ex, "catalogue names", status::fetch_catalogue_names(ctx.control_client, names_to(loop.env.requests)));
}

// The waiting-changes job: a finished run is collected (and nothing started
// on that tick), else one starts when some waiting change is due.
asio::awaitable<void> drive_waiting_changes(Loop& loop) {
    ConnectedAppsState& apps = loop.apps;
    if (apps.waiting_run) {
        if (!apps.waiting_run->done()) co_return;
        auto ended = apps.waiting_run->take();
        apps.waiting_run.reset();
        const bool recheck_all = std::exchange(apps.recheck_all, false);
        if (!ended) {
            LOG_WARN(kMetricsTarget, "checking waiting app changes failed", {"error", ended.error()});
            co_return;
        }
        if (!recheck_all) apps.next_checks = std::move(ended->next_checks);
        if (ended->changed) co_await connected_apps_changed(loop);
        co_return;
    }
    auto due = [dir = paths::connect_state_dir(loop.env.root), checks = apps.next_checks,
                now = std::chrono::steady_clock::now()] { return waiting_change_due_now(dir, checks, now); };
    const std::optional<bool> any_due = co_await on_pool(loop.pool, due);
    if (!any_due || !*any_due) co_return;

    auto end = std::make_shared<JobEnd<WaitingCheck>>();
    WaitingCheckInput input{loop.env.root, apps.synced.tools.value_or(std::vector<connect::ServingModel>{}),
                            apps.last_seen == apps.synced.tools, apps.next_checks, apps.stop};
    loop.pool.detach("waiting app changes", [end, input = std::move(input)]() mutable {
        try {
            end->finish(check_waiting_app_changes(std::move(input)));
        } catch (const std::exception& e) {
            end->fail(e.what());
        }
    });
    apps.waiting_run = std::move(end);
}

// The apps connected for one session of theirs go once it has ended.
asio::awaitable<void> check_session_connections(Loop& loop) {
    auto check = [root = loop.env.root, limit = loop.settings.connected_apps.sessions_lock_limit] {
        return check_app_sessions(root, limit);
    };
    const std::optional<bool> disconnected = co_await on_pool(loop.pool, check);
    if (disconnected && *disconnected) co_await connected_apps_changed(loop);
}

// Follows what serves once the served models changed (or a retry is due)
// and the engine runs every model that serves.
void start_connected_apps_sync(Loop& loop) {
    std::vector<connect::ServingModel> served = loop.ctx.served_models.get();
    const bool runs_all = engine_runs_every_serving_model(served, loop.ctx.model_runtime);
    if (connected_apps_sync_due(loop.apps, served, runs_all, std::chrono::steady_clock::now()) != SyncStart::Start)
        return;
    auto end = std::make_shared<JobEnd<ConnectedAppsSync>>();
    loop.apps.sync_run = end;
    SyncRun run;
    run.pool = &loop.pool;
    run.data_root = loop.env.root;
    run.served = std::move(served);
    run.stop = loop.apps.stop;
    run.requests = loop.env.requests;
    run.lock_limit = loop.settings.connected_apps.sync_lock_limit;
    run.end = std::move(end);
    runtime::spawn(loop.io, "connected apps sync", run_connected_apps_sync(std::move(run)));
}

// A supervised agent whose supervisor was ended alone runs on, and nothing
// starts it again when it stops: said once, and shown in the status.
void notice_supervisor_gone(Loop& loop) {
    if (loop.ctx.supervisor_gone || !platform::is_supervised_child() || platform::parent_still_there()) return;
    loop.ctx.supervisor_gone = true;
    LOG_WARN(kDaemonTarget, "the agent's supervisor has ended; nothing starts the agent again if it stops");
    rebuild_status(loop);
}

asio::awaitable<void> housekeeping(Loop& loop) {
    DaemonContext& ctx = loop.ctx;
    notice_supervisor_gone(loop);
    co_await drive_waiting_changes(loop);
    co_await check_session_connections(loop);
    co_await watch_router(loop);
    co_await trim_logs_periodically(loop.pool, loop.env.root, ctx.log_trim, false, runtime::real_clock());
    if (ctx.download_hold.deadline && *ctx.download_hold.deadline <= std::chrono::steady_clock::now()) {
        ctx.download_hold = {};
        co_await resume_downloads(loop, true);
    }
    const auto ex = co_await asio::this_coro::executor;
    ask_for_catalogue_names(loop, ex);
    co_await scan_engine_logs(loop);
    ModelRuntime& rt = ctx.model_runtime;
    if (rt.load_times_changed) {
        rt.load_times_changed = false;
        if (!rt.load_times.empty()) {
            const fs::path root = loop.env.root;
            status::LoadTimes copy = rt.load_times;
            auto save = [root, copy] { (void)status::save_load_times(root, copy); };
            (void)co_await on_pool_void(loop.pool, save);
        }
    }
    co_await refresh_model_runtime(loop);
    if (engines_have_work(ctx.desired)) to_engines(ctx, engine_change::Refresh{share_desired(ctx.desired)});
    if (std::exchange(loop.answered_since_housekeeping, 0) > 0) {
        loop.heap_to_return = true;
    } else if (std::exchange(loop.heap_to_return, false)) {
        auto trim = [] { platform::return_free_heap(); };
        (void)co_await on_pool_void(loop.pool, trim);
    }
    if (loop.update_countdown > 0 && --loop.update_countdown == 0) {
        const fs::path root = loop.env.root;
        auto confirm = [root] { update::confirm_update_healthy(root, agent_version()); };
        (void)co_await on_pool_void(loop.pool, confirm);
    }
}

// The record on its model's results key, while a control session is held;
// a failed put is dropped.
asio::awaitable<void> publish_usage_record(Loop& loop, const UsageRecord& record) {
    transport::OptionalTransport open = control_transport(loop);
    if (!open) co_return;
    std::optional<UsagePublication> publication = publish_usage(loop.ctx.desired, loop.ctx.session, record);
    if (!publication) co_return;
    auto putting =
        transport::publish_model_results(std::move(open), std::move(publication->key), std::move(publication->record));
    const Result<void> put = co_await std::move(putting);
    if (!put) LOG_DEBUG(kDaemonTarget, "results publish failed", {"error", put.error().to_string()});
}

// GET {peer}/healthz within the limit; true for a 2xx answer.
asio::awaitable<bool> peer_health_answers(std::string url, std::chrono::milliseconds limit) {
    http::ClientSettings settings;
    settings.connect_timeout = limit;
    settings.deadline = limit;
    auto client = http::Client::create(std::move(settings));
    if (!client) co_return false;
    http::Request request;
    request.url = std::move(url);
    request.deadline = limit;
    auto sending = client->send(std::move(request));
    auto reply = co_await std::move(sending);
    co_return reply && reply->status() >= 200 && reply->status() <= 299;
}

// The set-up probe: only for an open attempt of a registered device whose
// newer routing policy sends everything to a peer with a known address.
asio::awaitable<bool> setup_probe(Loop& loop) {
    DaemonContext& ctx = loop.ctx;
    if (!ctx.setup_attempt || !ctx.setup_attempt->device_id) co_return false;
    if (!ctx.gateway->credentials.get().own_credential) co_return false;
    std::optional<std::string> address = setup_probe_address(
        working_desired_state(ctx.desired, ctx.removed_from_control), *ctx.setup_attempt);
    if (!address) co_return false;
    auto probing = peer_health_answers(*address + "/healthz", loop.settings.setup_probe_limit);
    const bool answered = co_await std::move(probing);
    co_return answered;
}

// The metrics sample's publication, while a control session is held; the
// key's time suffix is read when the put starts.
MetricsPut metrics_put(Loop& loop) {
    transport::OptionalTransport open = control_transport(loop);
    if (!open) return {};
    return [open](std::string payload) {
        std::string key = transport::metrics_key_for(open->device_id, open->routes.metrics, transport::time_suffix_now());
        return transport::put_text(open, std::move(key), std::move(payload));
    };
}

// The analytics puts on the device's analytics key over `open`.
AnalyticsPut analytics_put(transport::ZenohTransport open) {
    return [open](std::string payload) {
        std::string key = transport::analytics_key(open.device_id, open.routes.analytics);
        return transport::put_text(open, std::move(key), std::move(payload));
    };
}

// Set-up readiness, the analytics gathered and saved, then delivered while
// connected or put back for sending again when not.
asio::awaitable<void> analytics_stages(Loop& loop) {
    auto probing = setup_probe(loop);
    const bool answered = co_await std::move(probing);
    AnalyticsScope scope = analytics_scope(loop);
    const ReadinessInputs inputs = readiness_inputs(loop, answered);
    const bool ready = record_destination_kind(scope, inputs);
    const bool flushed = flush_analytics(scope);
    const bool reported = report_app_changes(scope, {});
    if (ready || flushed || reported) telemetry::save_analytics_state(scope.state, scope.root);

    transport::OptionalTransport open = control_transport(loop);
    const bool connected = open && open->session && open->session->has_router();
    if (!connected) {
        if (telemetry::requeue_recent_analytics(scope.state, std::chrono::steady_clock::now()))
            telemetry::save_analytics_state(scope.state, scope.root);
        co_return;
    }
    if (!analytics_consent(scope) || scope.state.queue.empty()) co_return;
    AnalyticsPut put = analytics_put(std::move(*open));
    auto delivering = deliver_analytics(scope, std::move(put));
    co_await std::move(delivering);
}

asio::awaitable<void> telemetry_step(Loop& loop) {
    DaemonContext& ctx = loop.ctx;
    co_await trim_logs_periodically(loop.pool, loop.env.root, ctx.log_trim, true, runtime::real_clock());
    co_await analytics_stages(loop);

    MetricsStep step;
    step.sampler = loop.sampler;
    step.inputs.figures = fresh_inference_figures(loop.recent, std::chrono::steady_clock::now());
    step.inputs.peer_serving = ctx.gateway->peer_serving.get();
    step.inputs.port = facts::serve_port();
    step.rebuild_status = [&loop] { rebuild_status(loop); };
    step.publish = metrics_put(loop);
    step.reachability = ReachabilityWatch{ctx.gateway->breaker, loop.reachability_running,
                                          loop.settings.reachability_probe_limit};

    SampleScope scope{ctx.desired, *ctx.routing, *ctx.gateway};
    scope.last_placement = loop.recent.last_placement;
    scope.local_engine = ctx.gateway->local_serving.get();
    scope.engine_port_problem = ctx.gateway->local_engine.snapshot()->port_notice.has_value();
    const std::optional<std::uint64_t> consent =
        analytics_consent(loop.env.headless, ctx.removed_from_control, ctx.session, ctx.desired);
    if (consent && ctx.setup_attempt) {
        scope.setup_attempt_id = ctx.setup_attempt->id;
        scope.consent_generation = consent;
    }
    // The status rebuild inside it also refreshes the coding tools' models.
    co_await run_metrics_step(loop.pool, std::move(step), scope, loop.telemetry);
    co_await sync_claude(loop);
    start_connected_apps_sync(loop);
}

}  // namespace

asio::awaitable<bool> on_event(Loop& loop, loop_event::FastTick&) {
    co_await housekeeping(loop);
    co_return true;
}

asio::awaitable<bool> on_event(Loop& loop, loop_event::UsageReceived& e) {
    // The batch arrived together: one reading of the clock serves it.
    const SteadyTime now = std::chrono::steady_clock::now();
    // The whole batch is counted before any of it is published.
    loop.answered_since_housekeeping += e.records.size();
    for (const UsageRecord& record : e.records) {
        add_usage_record(loop.usage, record);
        record_inference(loop.recent, record, loop.ctx.desired, now);
    }
    for (const UsageRecord& record : e.records) co_await publish_usage_record(loop, record);
    co_return true;
}

asio::awaitable<bool> on_event(Loop& loop, loop_event::TelemetryTick&) {
    co_await telemetry_step(loop);
    co_return true;
}

// Captured records go out only over a control session; without one, and
// when the put fails, they are dropped.
asio::awaitable<bool> on_event(Loop& loop, loop_event::LogCaptured& e) {
    transport::OptionalTransport t = control_transport(loop);
    if (!t) co_return true;
    std::string key = transport::logs_key(t->device_id, t->routes.logs);
    (void)co_await transport::put_text(std::move(t), std::move(key), write_notice(e.notice));
    co_return true;
}

// Reopens a missing session. A device Control has removed waits for a
// reload (a new registration) instead: asking again every tick would only
// repeat Control's answer and its warning all day.
// The session kept itself through a short break, but the router it reached
// again may have started afresh and knows nothing of this device: it is
// told what a new session tells it, online and every model's status.
asio::awaitable<bool> on_event(Loop& loop, loop_event::LinkReopened&) {
    ConnectionState& c = *loop.ctx.connection;
    if (!c.transport || !c.transport->session) co_return true;
    c.links_announced = c.transport->session->links_opened();
    LOG_INFO(kDaemonTarget, "control link open again; announcing this device to Control");
    co_await online_then_apply(c.transport, loop.ctx);
    rebuild_status(loop);
    co_return true;
}

asio::awaitable<bool> on_event(Loop& loop, loop_event::ReconnectTick&) {
    DaemonContext& ctx = loop.ctx;
    if (control_open(loop) || !ctx.session || ctx.removed_from_control) co_return true;
    co_await reopen_control(loop);
    co_await removal_check(loop, !control_open(loop));
    rebuild_status(loop);
    co_return true;
}

}  // namespace strell_core::daemon::agent_loop
