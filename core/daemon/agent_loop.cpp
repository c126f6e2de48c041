#include "core/daemon/agent_loop.hpp"

#include "core/daemon/control/control_tasks.hpp"
#include "core/daemon/serving/fit_notes.hpp"
#include "core/daemon/serving/model_runtime.hpp"
#include "core/daemon/serving/model_status.hpp"
#include "core/daemon/serving/served_models.hpp"
#include "core/daemon/serving_proxy.hpp"
#include "core/engines/gpu.hpp"
#include "core/log/log.hpp"
#include "core/runtime/bounded.hpp"
#include "core/serve/context.hpp"
#include "core/serve/forward/upstream.hpp"
#include "core/telemetry/analytics.hpp"

namespace strell_core::daemon::agent_loop {

namespace fs = std::filesystem;

namespace {

// The load states, tool support, layer placement and fit notes.
void add_model_runtime(StatusSources& s, const DaemonContext& ctx, const fs::path& root) {
    const ModelRuntime& rt = ctx.model_runtime;
    for (const auto& [id, entry] : rt.entries) {
        s.model_states.insert_or_assign(id, ModelStateEntry{entry.state, entry.since, entry.error});
        if (auto layers = gpu_layers_of(rt, id)) s.gpu_layers.insert_or_assign(id, GpuLayers{layers->on_gpu, layers->total});
    }
    s.tools = rt.tools;
    const std::uint64_t free = last_data_disk_free();
    const FitSources fit{ctx.desired,
                         ctx.model_settings,
                         rt,
                         engines::gpu::gpus_seen(),
                         free == kFreeBytesUnknown ? std::nullopt : std::optional<std::uint64_t>(free),
                         !ctx.downloads.download_progress.empty(),
                         ctx.engine_health};
    s.fit_notes = model_fit_notes(fit, root);
}

StatusSources status_sources(const DaemonContext& ctx, const TelemetryOutputs& telemetry, const fs::path& root) {
    StatusSources s;
    s.lan_api = telemetry.lan_api;
    s.serve_error = ctx.serving_failure.get();
    s.routing = telemetry.routing;
    s.route_preview = telemetry.route_preview;
    s.desired = ctx.desired;
    if (ctx.session) s.identity = ctx.session->identity;
    s.removed = ctx.removed_from_control;
    s.update_available = ctx.available_update;
    s.update_rolled_back = ctx.rolled_back_update;
    s.supervisor_gone = ctx.supervisor_gone;
    s.connect_revision = ctx.connect_revision;
    s.display_names = ctx.model_names;
    s.load_times = ctx.model_runtime.load_times;
    s.model_settings = ctx.model_settings;
    s.downloads = ctx.downloads.download_progress;
    s.download_errors = ctx.downloads.download_errors;
    s.retry_at = ctx.download_hold.retry_at;
    s.engines = ctx.engine_health;
    add_model_runtime(s, ctx, root);
    return s;
}

// The gateway's facts that follow what serves and where requests go: the
// models it lists for this computer, and the destination in use as the
// status's route shows it (only under a policy, as there).
void publish_serving_facts(Loop& loop) {
    const DaemonContext& ctx = loop.ctx;
    std::optional<state::DesiredState> removed;
    if (ctx.removed_from_control) removed = working_desired_state(ctx.desired, true);
    const state::DesiredState& working = removed ? *removed : ctx.desired;
    std::vector<serve::ModelEntry> served = served_model_entries(working, ctx.engine_health, ctx.model_names);
    std::optional<serve::DestinationInUse> in_use;
    const std::optional<RoutePreview>& preview = loop.telemetry.route_preview;
    if (working.routing_policy && preview && preview->state == PreviewState::First && preview->first)
        in_use = serve::destination_in_use(*preview->first, served, nullptr);
    (void)publish_if_changed(ctx.gateway->served_models, std::move(served));
    (void)publish_if_changed(ctx.gateway->in_use, std::move(in_use));
}

model_downloads::DownloadContext download_context(Loop& loop) {
    return {loop.io, loop.ctx.model_store, loop.ctx.control_client, &loop.pool, loop.settings.downloads};
}

}  // namespace

// A Control client for the session's identity, none without a session.
control::SharedControlClient control_client_for(const std::optional<state::Session>& session) {
    if (!session) return nullptr;
    return std::make_shared<const control::ControlClient>(control::control_client_new(session->identity));
}

// The loop's own changes take no permit; a stopped worker is ignored.
void to_engines(const DaemonContext& ctx, EngineChangeKind change) {
    if (ctx.engine_worker) (void)send_to_engine_worker(*ctx.engine_worker, std::move(change));
}

// The status, and with it the gateway's serving facts and the coding tools'
// models: all follow every change of what serves.
void rebuild_status(Loop& loop, bool transport_connected) {
    publish_serving_facts(loop);
    build_status_snapshot(status_sources(loop.ctx, loop.telemetry, loop.env.root), loop.env.root, loop.env.headless,
                          loop.env.status,
                          transport_connected, loop.status_file);
    publish_tool_models(loop);
}

bool control_open(const Loop& loop) { return loop.ctx.connection && loop.ctx.connection->transport.has_value(); }

transport::OptionalTransport control_transport(const Loop& loop) {
    if (!loop.ctx.connection) return std::nullopt;
    return loop.ctx.connection->transport;
}

// Restarts the downloads an earlier end cut short; `counts` as for the
// crash-loop guard.
asio::awaitable<void> resume_downloads(Loop& loop, bool counts) {
    DaemonContext& ctx = loop.ctx;
    const model_downloads::DownloadContext launch = download_context(loop);
    model_downloads::ResumeScope scope{loop.env.root,  ctx.desired,       ctx.session.has_value(),
                                       ctx.removed_from_control, ctx.downloads, launch,
                                       ctx.download_hold, runtime::real_clock(), loop.settings.resume};
    co_await model_downloads::resume_interrupted_downloads(scope, counts);
}

void rebuild_status(Loop& loop) { rebuild_status(loop, control_open(loop)); }

void publish_first_status(const DaemonContext& ctx, const AgentEnv& env) {
    env.status.send(make_status_snapshot(status_sources(ctx, TelemetryOutputs{}, env.root), env.root, env.headless,
                                         false, status::unix_now_secs()));
}

void publish_tool_models(Loop& loop) {
    const DaemonContext& ctx = loop.ctx;
    const state::DesiredState working = working_desired_state(ctx.desired, ctx.removed_from_control);
    const std::optional<RoutePreview>& preview = loop.telemetry.route_preview;
    const routing::PlacedDestination* first =
        preview && preview->state == PreviewState::First && preview->first ? &*preview->first : nullptr;
    const auto status = loop.env.status.snapshot();
    (void)publish_if_changed(ctx.served_models, tool_serving_models(status->models, working, first));
}

asio::awaitable<void> connected_apps_changed(Loop& loop) {
    co_await sync_claude(loop);
    ++loop.ctx.connect_revision;
    rebuild_status(loop);
}

asio::awaitable<void> sync_claude(Loop& loop) {
    ClaudeGatewayScope scope{loop.io, loop.pool, loop.env.root, loop.settings.claude_gateway, runtime::real_clock()};
    co_await sync_claude_gateway(std::move(scope), loop.ctx);
}

// ---- analytics ----

AnalyticsScope analytics_scope(Loop& loop) {
    DaemonContext& ctx = loop.ctx;
    return AnalyticsScope{ctx.analytics,          ctx.setup_attempt,  *ctx.gateway->analytics, ctx.desired,
                          ctx.session,            ctx.removed_from_control, loop.env.headless, loop.env.root};
}

// What the set-up readiness check reads of the agent, as it stands now.
ReadinessInputs readiness_inputs(Loop& loop, bool peer_answered) {
    ReadinessInputs in;
    in.model_ready = [ready = ready_pipelines(loop.ctx.model_runtime)](std::string_view pipeline_id) {
        return ready.contains(std::string(pipeline_id));
    };
    std::map<std::string, std::string> keys = loop.ctx.gateway->gateway_routing.get().provider_keys;
    in.has_provider_key = [keys](std::string_view key_id) { return keys.contains(std::string(key_id)); };
    in.peer_answered = peer_answered;
    in.peer_gate_open = loop.ctx.gateway->credentials.get().own_credential.has_value();
    return in;
}

void prune(Loop& loop) {
    AnalyticsScope scope = analytics_scope(loop);
    prune_analytics(scope);
}

// Drains the gateway's events and the captured app changes; saves when
// either brought something.
void gather_analytics(Loop& loop) {
    AnalyticsScope scope = analytics_scope(loop);
    const bool flushed = flush_analytics(scope);
    const bool reported = report_app_changes(scope, {});
    if (flushed || reported) telemetry::save_analytics_state(scope.state, scope.root);
}

void app_changes(Loop& loop, std::vector<connect::AppChange> records) {
    AnalyticsScope scope = analytics_scope(loop);
    if (report_app_changes(scope, std::move(records))) telemetry::save_analytics_state(scope.state, scope.root);
}

// ---- routing and commands ----

RoutingTargets routing_targets(DaemonContext& ctx, runtime::BlockingPool& pool, const fs::path& root,
                               const AgentSettings& settings) {
    return RoutingTargets{*ctx.routing, *ctx.control_tasks, *ctx.gateway, pool, root, settings.memory};
}

// Routing and the gateway's facts brought in line with the live desired
// state, and then the analytics kept to its registration and consent, which
// also sets whether the gateway keeps its events.
asio::awaitable<void> apply_routing(Loop& loop, bool apply_policy) {
    DaemonContext& ctx = loop.ctx;
    RoutingTargets targets = routing_targets(ctx, loop.pool, loop.env.root, loop.settings);
    auto applying = apply_routing_state(std::move(targets), ctx.desired, ctx.removed_from_control, apply_policy);
    co_await std::move(applying);
    publish_gateway_facts(*ctx.gateway, ctx);
    prune(loop);
}

// What command execution and the deploy flow reach.
CommandContext command_context(Loop& loop) {
    CommandContext c;
    c.root = loop.env.root;
    c.headless = loop.env.headless;
    c.publishers = control_transport(loop);
    c.engine_worker = loop.ctx.engine_worker;
    c.control = loop.ctx.control_client;
    c.launch = download_context(loop);
    c.apply_routing = [&loop](bool apply_policy) { return apply_routing(loop, apply_policy); };
    return c;
}

CommandState command_state(Loop& loop) {
    return CommandState{loop.ctx.desired, loop.ctx.downloads, loop.waiters, loop.ctx.session};
}

// ---- the control connection ----

// The command source follows the connection: a new session's subscription
// replaces the old one, and without a session no command comes in.
void follow_connection(Loop& loop) {
    ConnectionState& c = *loop.ctx.connection;
    if (c.commands) {
        loop.sources.set_commands(std::exchange(c.commands, std::nullopt));
        // A link the new session opens again wakes the loop to announce it.
        if (c.transport && c.transport->session) c.transport->session->notify_on_link(loop.sources.waker());
    } else if (!c.transport) {
        loop.sources.set_commands(std::nullopt);
    }
}

// Asks Control whether it still knows the device, when `fetch` holds and a
// device session is stored; anything but that answer counts as known. The
// answer becomes the removed-from-Control mark, and a changed mark applies
// the routing state again.
asio::awaitable<void> removal_check(Loop& loop, bool fetch) {
    DaemonContext& ctx = loop.ctx;
    bool removed = false;
    if (fetch && ctx.session && loop.settings.refresh_model_offers) {
        auto asking = loop.settings.refresh_model_offers(ctx.control_client, loop.env.headless);
        std::optional<bool> answer =
            co_await runtime::finish_within("offers check", std::move(asking), loop.settings.offers_limit);
        removed = answer.value_or(false);
    }
    if (removed == ctx.removed_from_control) co_return;
    ctx.removed_from_control = removed;
    auto applying = apply_routing(loop, true);
    co_await std::move(applying);
}

// Online and every model's status on a newly opened session, then the
// desired state handed to the engines again; a stopped worker is ignored.
asio::awaitable<void> online_then_apply(transport::OptionalTransport t, const DaemonContext& ctx) {
    if (!t) co_return;
    auto publishing = publish_online(std::move(t), ctx.desired, ctx.model_runtime);
    co_await std::move(publishing);
    if (ctx.engine_worker) send_engine_change(*ctx.engine_worker, ctx.desired);
}

// Replaces the control session with a newly opened one (offline on the old
// one first, online on the new one) and takes its subscription in.
asio::awaitable<void> reopen_control(Loop& loop) {
    ConnectionState& c = *loop.ctx.connection;
    OnlineReport online = [&loop](transport::ZenohTransport opened) {
        transport::OptionalTransport t(std::move(opened));
        return online_then_apply(std::move(t), loop.ctx);
    };
    auto maintaining =
        maintain_control_connection(c, loop.ctx.session, loop.settings.open_control, online, runtime::real_clock());
    co_await std::move(maintaining);
    follow_connection(loop);
}

}  // namespace strell_core::daemon::agent_loop
