#include "core/daemon/agent.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

#include "core/daemon/deploy/commands.hpp"
#include "core/daemon/control/control_tasks.hpp"
#include "core/daemon/deploy/deploy_flow.hpp"
#include "core/daemon/engines/reconciler.hpp"
#include "core/daemon/deploy/agent_config.hpp"
#include "core/daemon/serving/fit_notes.hpp"
#include "core/daemon/serving/model_runtime.hpp"
#include "core/runtime/pool_executor.hpp"
#include "core/daemon/analytics/analytics.hpp"
#include "core/daemon/loop_events.hpp"
#include "core/daemon/serving/model_status.hpp"
#include "core/daemon/loop_helpers.hpp"
#include "core/daemon/serving/routing_state.hpp"
#include "core/daemon/analytics/setup_tracking.hpp"
#include "core/daemon/startup_helpers.hpp"
#include "core/daemon/serving/local_serving.hpp"
#include "core/daemon/serving_proxy.hpp"
#include "core/daemon/status/catalogue.hpp"
#include "core/daemon/status/health.hpp"
#include "core/daemon/status/status_files.hpp"
#include "core/daemon/status_builder.hpp"
#include "core/daemon/telemetry/telemetry_step.hpp"
#include "core/engines/gpu.hpp"
#include "core/engines/llm/backend.hpp"
#include "core/engines/llm/log_scan.hpp"
#include "core/facts.hpp"
#include "core/overload.hpp"
#include "core/http/client.hpp"
#include "core/fsutil.hpp"
#include "core/log/log.hpp"
#include "core/paths.hpp"
#include "core/platform/session_end.hpp"
#include "core/process_utils.hpp"
#include "core/runtime/bounded.hpp"
#include "core/runtime/spawn.hpp"
#include "core/serve/context.hpp"
#include "core/state/command.hpp"
#include "core/transport/identity_template.hpp"
#include "core/transport/keys.hpp"
#include "core/transport/publish.hpp"
#include "core/text.hpp"

namespace strell_core::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view T = kDaemonTarget;
constexpr std::string_view kTestCrashFile = "test-crash";
constexpr std::string_view kRunningFile = "running";

// True when the test-crash marker holds this version (white space around it
// aside). Only a small regular file counts: anything else is not a marker.
bool test_crash_marker_holds(const fs::path& path) {
    constexpr std::uintmax_t kMarkerLimit = 4096;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) > kMarkerLimit || ec) return false;
    auto marker = fsutil::read_whole_file(path);
    return marker && text::trim_ascii_space(*marker) == agent_version();
}

// A Control client for the session's identity, none without a session.
control::SharedControlClient control_client_for(const std::optional<state::Session>& session) {
    if (!session) return nullptr;
    return std::make_shared<const control::ControlClient>(control::control_client_new(session->identity));
}

// Answers a change's asker, when there is one.
void answer_change(ChangeAnswerSender& answer, ChangeAnswer verdict) {
    if (answer) answer->send(std::move(verdict));
}

std::string settings_text(const state::ModelSettings& s) { return json::write_compact(s); }

// The loop's own changes take no permit; a stopped worker is ignored.
void to_engines(const DaemonContext& ctx, EngineChangeKind change) {
    if (ctx.engine_worker) (void)send_to_engine_worker(*ctx.engine_worker, std::move(change));
}

void restart_engine(const DaemonContext& ctx, std::string engine) {
    to_engines(ctx, engine_change::RestartEngine{share_desired(ctx.desired), std::move(engine)});
}

std::atomic<std::uint64_t> g_local_removals{0};
std::atomic<std::uint64_t> g_local_serving_changes{0};

// The id of a serving change the loop makes for a local request.
std::string next_local_serving_id() {
    return "local-serving-" + std::to_string(g_local_serving_changes.fetch_add(1, std::memory_order_relaxed));
}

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
    // The device sampler, built once the loop starts, and what the
    // telemetry step leaves for the status.
    std::shared_ptr<SharedSampler> sampler;
    TelemetryOutputs telemetry;
    bool stop_requested = false;
    StatusFileState status_file;
    // Local requesters waiting for the result of a command the loop made.
    LocalWaiters waiters;
    // The essential task whose end stopped the loop; the run ends with its error.
    std::optional<TaskFailure> failed;
};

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
    s.routing = telemetry.routing;
    s.route_preview = telemetry.route_preview;
    s.desired = ctx.desired;
    if (ctx.session) s.identity = ctx.session->identity;
    s.removed = ctx.removed_from_control;
    s.update_available = ctx.available_update;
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

void rebuild_status(Loop& loop, bool transport_connected) {
    build_status_snapshot(status_sources(loop.ctx, loop.telemetry, loop.env.root), loop.env.root, loop.env.headless,
                          loop.env.status,
                          transport_connected, loop.status_file);
}

bool control_open(const Loop& loop) { return loop.ctx.connection && loop.ctx.connection->transport.has_value(); }

transport::OptionalTransport control_transport(const Loop& loop) {
    if (!loop.ctx.connection) return std::nullopt;
    return loop.ctx.connection->transport;
}

model_downloads::DownloadContext download_context(Loop& loop) {
    return {loop.io, loop.ctx.model_store, loop.ctx.control_client, &loop.pool, loop.settings.downloads};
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

void app_changes(Loop& loop, std::vector<status::AppChange> records) {
    AnalyticsScope scope = analytics_scope(loop);
    if (report_app_changes(scope, std::move(records))) telemetry::save_analytics_state(scope.state, scope.root);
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

RoutingTargets routing_targets(DaemonContext& ctx, runtime::BlockingPool& pool, const fs::path& root,
                               const AgentSettings& settings) {
    return RoutingTargets{*ctx.routing, *ctx.control_tasks, *ctx.gateway, pool, root, settings.memory};
}

// Routing and the gateway's facts brought in line with the live desired state.
asio::awaitable<void> apply_routing(Loop& loop, bool apply_policy) {
    DaemonContext& ctx = loop.ctx;
    RoutingTargets targets = routing_targets(ctx, loop.pool, loop.env.root, loop.settings);
    auto applying = apply_routing_state(std::move(targets), ctx.desired, ctx.removed_from_control, apply_policy);
    co_await std::move(applying);
    publish_gateway_facts(*ctx.gateway, ctx);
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
    if (c.commands) loop.sources.set_commands(std::exchange(c.commands, std::nullopt));
    else if (!c.transport) loop.sources.set_commands(std::nullopt);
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
    prune(loop);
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

// The liveness step: a session that has reached no router for the silence
// limit is dropped without an offline report; the ticker reopens it.
asio::awaitable<void> watch_router(Loop& loop) {
    ConnectionState& c = *loop.ctx.connection;
    if (!check_connection(c, std::chrono::steady_clock::now())) co_return;
    LOG_WARN(T, "no connection to Control's router for 30 seconds; reconnecting");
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

// Publishes a command's result; a failure is dropped.
asio::awaitable<void> answer_command(Loop& loop, std::string id, std::string_view status, std::string output) {
    transport::CommandResult result{std::string(status), std::move(output)};
    (void)co_await transport::publish_command_result(control_transport(loop), std::move(id), std::move(result));
}

// ---- Control commands ----

constexpr std::string_view kInvalidCommandOutput = "Invalid command payload";

// Carries out one command; an accepted agent configuration that changed the
// session's settings opens the session again. After an agent configuration
// the routing event goes out for a policy version not reported before.
asio::awaitable<void> carry_out(Loop& loop, std::optional<std::string> id, state::CommandPayload payload) {
    const CommandContext context = command_context(loop);
    CommandState lent = command_state(loop);
    const bool config = payload.type == state::CommandType::UpdateAgentConfig;
    const auto began = std::chrono::steady_clock::now();
    auto handling = handle_command(std::move(id), std::move(payload), lent, context);
    const bool reconnect = co_await std::move(handling);
    if (config) {
        AnalyticsScope scope = analytics_scope(loop);
        const ReadinessInputs inputs = readiness_inputs(loop, false);
        note_routing_applied(scope, std::chrono::steady_clock::now() - began, inputs);
    }
    if (reconnect) {
        LOG_INFO(T, "agent configuration changed the control session; reconnecting");
        co_await reopen_control(loop);
    }
}

// Carries out a command the loop made for a local requester, who is
// answered instead of Control.
asio::awaitable<void> carry_out_for(Loop& loop, std::string id, state::CommandPayload payload, LocalWaiter waiter) {
    loop.waiters.insert_or_assign(id, std::move(waiter));
    auto carrying = carry_out(loop, std::move(id), std::move(payload));
    co_await std::move(carrying);
}

asio::awaitable<void> handle_command_event(Loop& loop, loop_event::CommandReceived& event) {
    if (!event.command) {
        const std::string prefix = event.closed ? "zenoh: " : "json: ";
        LOG_WARN(T, "command stream error", {"error", prefix + event.command.error()});
        // A closed subscription yields nothing more: the source goes quiet
        // until a new control session brings a new subscription.
        if (event.closed) loop.sources.set_commands(std::nullopt);
        rebuild_status(loop);
        co_return;
    }
    boost::json::value& doc = *event.command;
    if (loop.ctx.session) transport::templated_command(doc, transport::identity_values(loop.ctx.session->identity));
    state::ParsedCommand parsed = state::parse_command(doc);
    if (!parsed.payload) {
        const boost::json::object* obj = doc.if_object();
        std::string kind = "-";
        if (obj)
            if (const auto* t = obj->if_contains("type"); t && t->is_string()) kind = std::string(t->as_string());
        const boost::json::value* config = obj ? obj->if_contains("config") : nullptr;
        const std::string error = parsed.payload.error().to_string();
        const std::string cid = parsed.id ? *parsed.id : std::string("-");
        const std::string fields = join_json_strings(std::optional<boost::json::value>(doc));
        // config_fields only when the document has a `config` member.
        if (config)
            LOG_WARN(T, "invalid command", {"error", error}, {"cid", cid}, {"kind", kind}, {"fields", fields},
                     {"config_fields", join_json_strings(std::optional<boost::json::value>(*config))});
        else
            LOG_WARN(T, "invalid command", {"error", error}, {"cid", cid}, {"kind", kind}, {"fields", fields});
        if (parsed.id) co_await answer_command(loop, *parsed.id, transport::kCommandFailed, std::string(kInvalidCommandOutput));
        rebuild_status(loop);
        co_return;
    }
    auto carrying = carry_out(loop, std::move(parsed.id), std::move(*parsed.payload));
    co_await std::move(carrying);
    rebuild_status(loop);
}

// ---- local requests ----

asio::awaitable<void> reload(Loop& loop) {
    DaemonContext& ctx = loop.ctx;
    const auto began = std::chrono::steady_clock::now();
    app_changes(loop, {});
    const bool was_removed = ctx.removed_from_control;
    ctx.removed_from_control = false;
    const fs::path root = loop.env.root;
    auto read_session = [root] { return state::load_session(root); };
    auto job = co_await on_pool(loop.pool, read_session);
    Result<std::optional<state::Session>> loaded =
        job ? std::move(*job) : Result<std::optional<state::Session>>(unexpected(CoreError::other("the read did not complete")));
    if (!loaded) {
        LOG_WARN(T, "session reload failed", {"error", loaded.error().to_string()});
    } else {
        std::optional<state::Session>& fresh = *loaded;
        if (ctx.session && fresh && ctx.session->identity.device_id != fresh->identity.device_id) {
            LOG_INFO(T, "registered as a new device; clearing the previous device's deployments");
            ctx.desired = state::DesiredState{};
            auto saved = state::save_desired_state(ctx.desired, root);
            if (!saved) LOG_ERROR(T, "state persist failed", {"error", saved.error().to_string()});
            status::clear_recent_problems();
        } else if (was_removed && fresh) {
            status::clear_recent_problems();
        }
        // Settings that a new registration sent apply once, now.
        if (fresh) {
            if (auto applied = apply_registration_settings(root, *fresh, ctx.desired)) ctx.desired = std::move(*applied);
        }
        ctx.session = std::move(fresh);
        ctx.control_client = control_client_for(ctx.session);
        ctx.control_tasks->clients.send(ctx.control_client);
    }
    // A new device, new settings or the end of the removal: the policy in
    // force may differ, so it is compiled again.
    auto applying = apply_routing(loop, true);
    co_await std::move(applying);
    prune(loop);
    {
        AnalyticsScope scope = analytics_scope(loop);
        const ReadinessInputs inputs = readiness_inputs(loop, false);
        note_routing_applied(scope, std::chrono::steady_clock::now() - began, inputs);
    }
    // The new session's settings (or the first ones, after set-up) take
    // effect at once, and a failure starts the back-off from its first step.
    ConnectionState& c = *ctx.connection;
    c.backoff = c.settings.retry_first;
    co_await reopen_control(loop);
    rebuild_status(loop);
}

asio::awaitable<void> set_model_settings(Loop& loop, local::SetModelSettings& r) {
    const state::PipelineEntry* p = state::find_pipeline(loop.ctx.desired, r.pipeline_id);
    if (!p || !std::holds_alternative<state::LanguageModel>(p->pipeline)) {
        LOG_WARN(T, "model settings for a model that isn't a language model on this device",
                 {"pipeline_id", r.pipeline_id});
        answer_change(r.answer, "no language model with pipeline id " + r.pipeline_id + " is deployed on this device");
        co_return;
    }
    const fs::path root = loop.env.root;
    const std::string id = r.pipeline_id;
    const state::ModelSettings settings = r.settings;
    auto store = [root, id, settings] { return state::store_model_settings(root, id, settings); };
    auto job = co_await on_pool(loop.pool, store);
    Result<void> saved = job ? std::move(*job) : Result<void>(unexpected(CoreError::other("the save did not complete")));
    if (!saved) {
        const std::string why = saved.error().to_string();
        LOG_WARN(T, "model settings not saved", {"pipeline_id", id}, {"error", why});
        answer_change(r.answer, why);
        co_return;
    }
    LOG_INFO(T, "model settings changed", {"pipeline_id", id}, log::Field::raw("settings", settings_text(settings)));
    if (settings.empty()) loop.ctx.model_settings.erase(id);
    else loop.ctx.model_settings[id] = settings;
    answer_change(r.answer, std::nullopt);
    rebuild_status(loop);
}

// A command the loop makes itself, read as Control's would be (START_SERVING
// takes its defaults from the environment the same way).
state::CommandPayload local_command(std::string_view type, const std::string& pipeline_id, bool force_stop = false) {
    boost::json::object doc{{"type", type}, {"pipeline_id", pipeline_id}};
    if (force_stop) doc["force_stop"] = true;
    state::ParsedCommand parsed = state::parse_command(boost::json::value(std::move(doc)));
    return std::move(*parsed.payload);
}

// START_SERVING or STOP_SERVING; the asker, when there is one, is answered
// once the engines have the change.
asio::awaitable<void> set_serving(Loop& loop, local::SetServing& r) {
    if (r.serve && !state::find_pipeline(loop.ctx.desired, r.pipeline_id)) {
        LOG_WARN(T, "serve toggle for unknown pipeline", {"pipeline_id", r.pipeline_id});
        answer_change(r.answer, "no model with pipeline id " + r.pipeline_id + " is deployed on this device");
        co_return;
    }
    state::CommandPayload payload = local_command(r.serve ? "START_SERVING" : "STOP_SERVING", r.pipeline_id);
    if (!r.answer) {
        auto carrying = carry_out(loop, std::nullopt, std::move(payload));
        co_await std::move(carrying);
    } else {
        LocalWaiter waiter = std::move(*r.answer);
        r.answer.reset();
        auto carrying = carry_out_for(loop, next_local_serving_id(), std::move(payload), std::move(waiter));
        co_await std::move(carrying);
    }
    rebuild_status(loop);
}

// One handler per request kind, each true to go on and false to end the loop:
// a new kind without a handler fails to compile instead of being dropped.
asio::awaitable<bool> handle(Loop& loop, local::Shutdown&) {
    loop.stop_requested = true;
    co_return false;
}

asio::awaitable<bool> handle(Loop& loop, local::Reload&) {
    co_await reload(loop);
    co_return true;
}

asio::awaitable<bool> handle(Loop& loop, local::SetModelSettings& r) {
    co_await set_model_settings(loop, r);
    co_return true;
}

asio::awaitable<bool> handle(Loop& loop, local::CatalogueNames& r) {
    DaemonContext& ctx = loop.ctx;
    std::vector<std::pair<std::string, std::string>> names(r.names.begin(), r.names.end());
    if (status::apply_catalogue_names(ctx.model_names, names)) {
        const fs::path root = loop.env.root;
        status::ModelNames copy = ctx.model_names;
        auto save = [root, copy] { (void)status::save_model_names(root, copy); };
        (void)co_await on_pool_void(loop.pool, save);
        rebuild_status(loop);
    }
    co_return true;
}

asio::awaitable<bool> handle(Loop& loop, local::SetServing& r) {
    co_await set_serving(loop, r);
    co_return true;
}

// UNINSTALL_MODEL with force_stop, answered to the requester once the file
// has been dealt with.
asio::awaitable<bool> handle(Loop& loop, local::RemoveModel& r) {
    state::CommandPayload payload = local_command("UNINSTALL_MODEL", r.pipeline_id, true);
    auto carrying = carry_out_for(loop, next_local_removal_id(), std::move(payload), std::move(r.answer));
    co_await std::move(carrying);
    rebuild_status(loop);
    co_return true;
}

asio::awaitable<bool> handle(Loop& loop, local::ConnectChanged&) {
    ++loop.ctx.connect_revision;
    app_changes(loop, {});
    rebuild_status(loop);
    co_return true;
}

asio::awaitable<bool> handle(Loop& loop, local::LoadModel& r) {
    const state::PipelineEntry* p = state::find_pipeline(loop.ctx.desired, r.pipeline_id);
    if (p && p->installed && (is_classifier(p->pipeline) || state::has_serving_settings(p->pipeline)))
        to_engines(loop.ctx, engine_change::LoadAhead{state::serving_alias(p->pipeline)});
    else
        LOG_DEBUG(T, "not loaded: it isn't serving", {"pipeline_id", r.pipeline_id});
    co_return true;
}

asio::awaitable<bool> handle(Loop& loop, local::ShowWindow&) {
    loop.env.show_window.send(loop.env.show_window.version() + 1);
    co_return true;
}

asio::awaitable<bool> handle(Loop& loop, local::SetupStarted&) {
    AnalyticsScope scope = analytics_scope(loop);
    open_setup_attempt(scope);
    co_return true;
}

asio::awaitable<bool> handle(Loop& loop, local::SetupPathChosen& r) {
    AnalyticsScope scope = analytics_scope(loop);
    select_setup_path(scope, r.path);
    co_return true;
}

asio::awaitable<bool> handle(Loop& loop, local::SetupLeft& r) {
    AnalyticsScope scope = analytics_scope(loop);
    leave_setup(scope, r.deferred);
    co_return true;
}

asio::awaitable<bool> handle(Loop& loop, local::UpdateAvailable& r) {
    if (r.version) LOG_INFO(T, "update available", {"version", *r.version});
    loop.ctx.available_update = r.version;
    rebuild_status(loop);
    co_return true;
}

asio::awaitable<bool> handle(Loop&, local::UpdateNow&) {
    LOG_WARN(T, "update check not made: updates are not part of this build");
    co_return true;
}

asio::awaitable<bool> handle(Loop&, local::UpdateApply&) {
    LOG_WARN(T, "update not applied: updates are not part of this build");
    co_return true;
}

// CANCEL_DEPLOY that nobody waits for.
asio::awaitable<bool> handle(Loop& loop, local::CancelDeploy& r) {
    state::CommandPayload payload = local_command("CANCEL_DEPLOY", r.pipeline_id);
    auto carrying = carry_out(loop, std::nullopt, std::move(payload));
    co_await std::move(carrying);
    rebuild_status(loop);
    co_return true;
}

asio::awaitable<bool> handle(Loop& loop, local::AppChanges& r) {
    app_changes(loop, std::move(r.changes));
    co_return true;
}

asio::awaitable<bool> handle(Loop& loop, local::ReapplyEngines&) {
    const DaemonContext& ctx = loop.ctx;
    const bool serving = std::any_of(ctx.desired.pipelines.begin(), ctx.desired.pipelines.end(), [](const auto& e) {
        return e.installed && std::holds_alternative<state::LanguageModel>(e.pipeline) &&
               state::has_serving_settings(e.pipeline);
    });
    if (serving && ctx.engine_worker) send_engine_change(*ctx.engine_worker, ctx.desired);
    co_return true;
}

asio::awaitable<bool> handle_request(Loop& loop, LocalRequest& request) {
    asio::awaitable<bool> step = std::visit([&loop](auto& r) { return handle(loop, r); }, request);
    const bool go_on = co_await std::move(step);
    co_return go_on;
}

// ---- ticks and arms ----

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

// ---- the language models at run time ----

// A restart on free ports for a taken port, unless one came too recently.
bool restart_on_free_ports_due(Loop& loop) {
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point>& last = loop.ctx.port_restart_at;
    if (last && now - *last < loop.settings.port_restart_spacing) return false;
    last = now;
    return true;
}

// The changed entries on their model-status keys, while Control's session
// is open; the session's opening publishes every model's status.
asio::awaitable<void> publish_model_runtime(Loop& loop, const std::vector<std::string>& changed) {
    if (!control_open(loop)) co_return;
    for (auto& record : model_runtime_records(loop.ctx.model_runtime, changed)) {
        std::string id = std::move(record.first);
        (void)co_await transport::publish_model_status(control_transport(loop), std::move(id),
                                                       std::move(record.second));
    }
}

// The changed load states, logged and published, and the status.
asio::awaitable<void> refresh_model_runtime(Loop& loop) {
    DaemonContext& ctx = loop.ctx;
    const std::vector<std::string> changed = log_model_load_states(ctx.model_runtime, ctx.desired, ctx.engine_health);
    co_await publish_model_runtime(loop, changed);
    rebuild_status(loop);
}

// The server logs of the failed models, for a port another program holds.
asio::awaitable<void> scan_engine_logs(Loop& loop) {
    std::vector<std::string> failed;
    for (const auto& kv : loop.ctx.model_runtime.entries)
        if (kv.second.state == status::LoadState::Failed) failed.push_back(kv.second.alias);
    if (failed.empty()) co_return;
    const fs::path root = loop.env.root;
    auto scan = [root, failed] { return engines::llm::find_port_conflict(root, failed); };
    auto found = co_await on_pool(loop.pool, scan);
    if (!found || !*found || !restart_on_free_ports_due(loop)) co_return;
    LOG_INFO(T, "another program holds this model's port; starting the model engine again on free ports",
             {"model", **found});
    restart_engine(loop.ctx, "llm");
}

void act_on_model(Loop& loop, ModelAction& action) {
    std::visit(Overload{
                   [](std::monostate&) {},
                   [&](model_action::LoadFailed& a) {
                       if (a.new_text) LOG_WARN(T, "model failed to load", {"model", a.model}, {"error", a.error});
                       if (!bind_error_text(a.error) || !restart_on_free_ports_due(loop)) return;
                       LOG_INFO(T, "starting the model engine again on free ports", {"model", a.model});
                       restart_engine(loop.ctx, "llm");
                   },
                   [&](model_action::PartlyOnCpu& a) {
                       LOG_WARN(T, "model loaded partly on the CPU", {"model", a.model}, {"on_gpu", a.on_gpu},
                                {"total", a.total});
                   },
                   [&](model_action::RestartEngine& a) { restart_engine(loop.ctx, a.engine); },
               },
               action);
}

asio::awaitable<void> housekeeping(Loop& loop) {
    DaemonContext& ctx = loop.ctx;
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
}

void usage_received(Loop& loop, const UsageRecord& record) {
    add_usage_record(loop.usage, record);
    record_inference(loop.recent, record, loop.ctx.desired, std::chrono::steady_clock::now());
}

constexpr std::string_view kPipeServerTask = "control pipe server";

// The control pipe's server until the run ends. Ending before that, on a
// failed listener, is a failure of the run: without its pipe the agent is
// deaf to its own command line and desktop.
asio::awaitable<void> serve_pipe_until(platform::LocalListener listener, StatusWatch status, RequestSender requests,
                                       ipc::PipeSettings settings, runtime::CancellationToken stop,
                                       TaskFailureSender failures, runtime::OneShotSender<bool> closed) {
    Result<void> served = co_await ipc::run_control_pipe(std::move(listener), std::move(status), std::move(requests),
                                                         std::move(settings), stop);
    closed.send(true);
    if (stop.is_cancelled()) co_return;
    const std::string why = served ? std::string("it ended on its own") : served.error().to_string();
    (void)failures.try_send(TaskFailure{std::string(kPipeServerTask), why});
}

// ---- the loop's events ----

// One handler per event kind, each true to go on and false to end the loop:
// a new kind without a handler fails to compile instead of being dropped.
asio::awaitable<bool> on_event(Loop&, loop_event::Interrupt&) {
    LOG_INFO(T, "interrupt received; shutting down");
    co_return false;
}

asio::awaitable<bool> on_event(Loop&, loop_event::Terminate&) {
    LOG_INFO(T, "terminate received; shutting down");
    co_return false;
}

asio::awaitable<bool> on_event(Loop&, loop_event::HangUp&) {
    LOG_INFO(T, "hangup received; shutting down");
    co_return false;
}

asio::awaitable<bool> on_event(Loop&, loop_event::SessionEnding&) {
    LOG_INFO(T, "the OS session is ending; shutting down");
    co_return false;
}

asio::awaitable<bool> on_event(Loop& loop, loop_event::CommandReceived& e) {
    co_await handle_command_event(loop, e);
    co_return true;
}

asio::awaitable<bool> on_event(Loop& loop, loop_event::AgentRequest& e) {
    const bool go_on = co_await handle_request(loop, e.request);
    co_return go_on;
}

asio::awaitable<bool> on_event(Loop& loop, loop_event::FastTick&) {
    co_await housekeeping(loop);
    co_return true;
}

asio::awaitable<bool> on_event(Loop& loop, loop_event::UsageReceived& e) {
    usage_received(loop, e.record);
    co_return true;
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
    if (!loop.sampler) co_return;

    MetricsStep step;
    step.sampler = loop.sampler;
    step.inputs.figures = fresh_inference_figures(loop.recent, std::chrono::steady_clock::now());
    step.inputs.peer_serving = ctx.gateway->peer_serving.get();
    step.inputs.port = facts::port_from_env(facts::kServePortVar, facts::kDefaultServePort);
    step.rebuild_status = [&loop] { rebuild_status(loop); };
    step.publish = metrics_put(loop);

    SampleScope scope{ctx.desired, *ctx.routing, *ctx.gateway};
    scope.last_placement = loop.recent.last_placement;
    scope.local_engine = ctx.gateway->local_serving.get();
    scope.engine_port_problem = engines::llm::engine_port_notice().has_value();
    const std::optional<std::uint64_t> consent =
        analytics_consent(loop.env.headless, ctx.removed_from_control, ctx.session, ctx.desired);
    if (consent && ctx.setup_attempt) {
        scope.setup_attempt_id = ctx.setup_attempt->id;
        scope.consent_generation = consent;
    }
    co_await run_metrics_step(loop.pool, std::move(step), scope, loop.telemetry);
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

// Reopens a missing session; while Control has the device marked removed,
// only asks again whether it still is, and reopens once it is not.
asio::awaitable<bool> on_event(Loop& loop, loop_event::ReconnectTick&) {
    DaemonContext& ctx = loop.ctx;
    if (control_open(loop) || !ctx.session) co_return true;
    if (ctx.removed_from_control) {
        co_await removal_check(loop, true);
        if (ctx.removed_from_control) {
            rebuild_status(loop);
            co_return true;
        }
    }
    co_await reopen_control(loop);
    co_await removal_check(loop, !control_open(loop));
    rebuild_status(loop);
    co_return true;
}

// A newly installed model's engine: a classifier, or a model the routing
// sends requests to, is applied at once; any other model has its engine's
// build fetched ahead of its first serving.
void engines_after_download(const DaemonContext& ctx, const std::optional<state::Pipeline>& installed) {
    if (!installed) return;
    const std::string id = state::pipeline_id(*installed);
    bool routed = false;
    for (const RoutedPipeline& r : routed_local_pipelines(ctx.desired))
        routed = routed || state::pipeline_id(r.pipeline->pipeline) == id;
    if (routed || is_classifier(*installed)) {
        if (ctx.engine_worker) send_engine_change(*ctx.engine_worker, ctx.desired);
    } else {
        to_engines(ctx, engine_change::FetchEngine{std::string(state::pipeline_kind(*installed))});
    }
}

// The engines' health lands in the context through the deploy flow; the
// load states follow it.
asio::awaitable<bool> on_event(Loop& loop, loop_event::JobOutcome& e) {
    const bool engine_health = std::holds_alternative<job_outcome::EngineStatuses>(e.outcome);
    DaemonContext& ctx = loop.ctx;
    std::optional<state::Pipeline> downloaded;
    if (const auto* done = std::get_if<job_outcome::Downloaded>(&e.outcome))
        if (const state::PipelineEntry* p = state::find_pipeline(ctx.desired, done->pipeline_id))
            downloaded = p->pipeline;
    const CommandContext context = command_context(loop);
    DeployScope scope{command_state(loop), ctx.engine_health, context, &ctx.gateway->speech,
                      std::chrono::steady_clock::now()};
    auto deploying = run_deploy(scope, std::move(e.outcome));
    co_await std::move(deploying);
    engines_after_download(ctx, downloaded);
    if (engine_health) co_await refresh_model_runtime(loop);
    else rebuild_status(loop);
    co_return true;
}

// What the watcher saw folds into the load states; a model's server that
// couldn't bind its port restarts the engine on free ports (at most every
// 30 s), and a GPU build that can't run restarts its engine, which then
// picks the next build.
asio::awaitable<bool> on_event(Loop& loop, loop_event::EngineEvent& e) {
    ModelAction action = apply_model_event(loop.ctx.model_runtime, std::move(e.event));
    act_on_model(loop, action);
    co_await refresh_model_runtime(loop);
    co_return true;
}

asio::awaitable<bool> on_event(Loop& loop, loop_event::TaskFailed& e) {
    LOG_ERROR(T, "a task the agent can't run without has ended; shutting down", {"task", e.failure.task},
              {"error", e.failure.error});
    loop.failed = std::move(e.failure);
    co_return false;
}

// ---- shutdown ----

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
    if (!stopped) LOG_WARN(T, "engines did not stop in time; exiting anyway");
}

asio::awaitable<Result<void>> shut_down(Loop& loop) {
    DaemonContext& ctx = loop.ctx;
    // What went out just before the end may not have arrived: it goes again
    // with the next run, with whatever the gateway still holds.
    {
        AnalyticsScope scope = analytics_scope(loop);
        const bool requeued = telemetry::requeue_recent_analytics(scope.state, std::chrono::steady_clock::now());
        const bool flushed = flush_analytics(scope);
        const bool reported = report_app_changes(scope, {});
        if (requeued || flushed || reported) telemetry::save_analytics_state(scope.state, scope.root);
    }
    // Downloads end with the run; their partial files go with them.
    for (auto& running : ctx.downloads.downloads) running.second.cancel.cancel();
    ctx.downloads.downloads.clear();
    ctx.downloads.download_progress.clear();
    transport::OptionalTransport open = control_transport(loop);
    if (open) {
        std::string version(agent_version());
        auto offline = transport::publish_offline(open, std::move(version), loop.settings.control_close_limit);
        co_await std::move(offline);
    }
    platform::mark_session_end_handled();
    rebuild_status(loop, false);
    co_await stop_engines(loop);
    if (open && open->session) {
        auto closing = close_link(open->session);
        const bool closed =
            co_await runtime::finish_within("closing the control session", std::move(closing), loop.settings.control_close_limit);
        if (!closed) LOG_WARN(T, "control session not closed in time; going on");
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
    ctx.serving_stop.cancel();
    ctx.control_tasks->stop.cancel();
    ctx.pipe_stop.cancel();
    // The run ends only after the pipe's last replies (the one to Shutdown
    // among them) are written; the server bounds that wait itself.
    if (ctx.pipe_closed) {
        auto closed = ctx.pipe_closed->recv();
        (void)co_await std::move(closed);
    }
    co_return Result<void>{};
}

}  // namespace

std::string next_local_removal_id() {
    return "local-remove-" + std::to_string(g_local_removals.fetch_add(1, std::memory_order_relaxed));
}

namespace {

// The start-up; the control pipe's server is started on a strand of `io`.
asio::awaitable<Result<DaemonContext>> start_agent(asio::any_io_executor io, runtime::BlockingPool& pool,
                                                   const AgentEnv& env, const AgentSettings& settings,
                                                   TaskFailureSender failures) {
    const fs::path root = env.root;
    if (auto ec = paths::ensure_data_folders(root)) co_return unexpected(CoreError::io(ec));

    const fs::path state = paths::state_dir(root);
    if (test_crash_marker_holds(state / kTestCrashFile)) co_return unexpected(CoreError::other("test-crash marker"));

    // The pipe is claimed before anything is written: a start that finds
    // another agent still holding it leaves that agent's files alone.
    ipc::PipeSettings pipe_settings = settings.pipe;
    platform::LocalSocketPath pipe_path = settings.pipe_path;
    auto pipe = co_await ipc::claim_control_pipe(std::move(pipe_settings), std::move(pipe_path));
    if (!pipe) co_return unexpected(std::move(pipe.error()));

    LOG_INFO(T, "tarnwick daemon starting", {"version", agent_version()}, log::Field::raw("root", root.string()),
             {"edition", env.headless ? "headless" : "desktop"}, {"channel", kReleaseChannel});

    DaemonContext ctx;
    ctx.started_at = std::chrono::steady_clock::now();
    auto session = state::load_session(root);
    if (!session) LOG_WARN(T, "session unreadable; starting unonboarded", {"error", session.error().to_string()});
    if (session && *session) {
        ctx.session = std::move(**session);
        LOG_INFO(T, "session loaded", {"device", ctx.session->identity.device_id}, {"api", ctx.session->identity.api_url});
    } else {
        LOG_INFO(T, std::string("not onboarded; run: ") + std::string(kCommandName) + " register --registration-key <key>");
    }

    auto desired = state::load_desired_state(root);
    if (!desired) co_return unexpected(std::move(desired.error()));
    ctx.desired = std::move(*desired);
    mark_installed_and_running(ctx.desired, root);
    if (ctx.session) {
        if (auto applied = apply_registration_settings(root, *ctx.session, ctx.desired))
            ctx.desired = std::move(*applied);
    }
    auto saved = state::save_desired_state(ctx.desired, root);
    if (!saved) co_return unexpected(std::move(saved.error()));

    ctx.running_marker = state / kRunningFile;
    const fs::path marker = ctx.running_marker;
    auto probe = [marker] {
        std::error_code ec;
        return fs::exists(marker, ec);
    };
    auto found = co_await on_pool(pool, probe);
    ctx.previous_run_cut_short = found && *found;
    auto write_marker = [marker] {
        errno = 0;
        std::ofstream out(marker, std::ios::binary | std::ios::trunc);
        out.close();
        return out ? std::error_code{} : std::error_code(errno ? errno : EIO, std::generic_category());
    };
    auto written = co_await on_pool(pool, write_marker);
    if (!written || *written)
        LOG_WARN(T, "running marker not written; the next start can't tell a crash from a quit",
                 {"error", written ? written->message() : std::string("the job did not complete")});

    auto measure = [] { return process_utils::data_disk_free_bytes(); };
    auto free_bytes = co_await on_pool(pool, measure);
    ctx.free_bytes_at_start = free_bytes ? *free_bytes : std::nullopt;
    store_data_disk_free(ctx.free_bytes_at_start);
    engines::gpu::start_gpu_probe(paths::engines_dir(root, "llm") / "llama");

    auto engine_events = runtime::channel<engines::llm::SwapEvent>(engines::llm::kEngineEventRoom);
    EngineListSettings engine_settings = settings.engines;
    engine_settings.pool = &pool;
    auto engine_ctx = build_engine_context(io, root, env.headless, std::move(engine_events.first), std::move(engine_settings));
    if (!engine_ctx) co_return unexpected(std::move(engine_ctx.error()));
    EngineWorker worker = start_reconciler(io, std::move(*engine_ctx));
    ctx.engine_worker.emplace(worker.handle);
    ctx.engine_events.emplace(std::move(engine_events.second));
    send_engine_change(*ctx.engine_worker, ctx.desired);

    ctx.instance.emplace(std::move(pipe->instance));
    auto pipe_closed = runtime::oneshot<bool>();
    ctx.pipe_closed.emplace(std::move(pipe_closed.second));
    runtime::spawn(runtime::own_strand(io), std::string(kPipeServerTask),
                   serve_pipe_until(std::move(pipe->listener), env.status, env.requests, settings.pipe, ctx.pipe_stop,
                                    failures, std::move(pipe_closed.first)),
                   report_task_failure(std::string(kPipeServerTask), failures));

    ctx.routing = std::make_shared<routing::SharedCompiledRoute>();
    auto usage_channel = runtime::channel<UsageRecord>(kUsageChannelCapacity);
    ctx.usage_receiver.emplace(std::move(usage_channel.second));
    ctx.gateway = prepare_gateway(ctx, state, std::move(usage_channel.first), &pool);
    ctx.model_store = std::make_shared<model_downloads::ModelStore>(root, worker.handle.outcomes);
    ctx.job_outcomes.emplace(std::move(worker.outcomes));
    start_serving_proxy(io, pool, ctx.gateway, ctx.serving_stop);

    struct Remembered {
        status::ModelNames names;
        state::ModelSettingsMap settings;
        status::LoadTimes load_times;
    };
    auto remember = [root] {
        Remembered r;
        r.names = status::load_model_names(root);
        r.settings = state::load_model_settings(root);
        r.load_times = status::load_load_times(root);
        return r;
    };
    auto facts = co_await on_pool(pool, remember);
    if (facts) {
        ctx.model_names = std::move(facts->names);
        ctx.model_settings = std::move(facts->settings);
        ctx.model_runtime.load_times = std::move(facts->load_times);
    }
    ctx.setup_attempt = state::load_setup_attempt(root);
    ctx.analytics = telemetry::load_unsent_analytics(root);
    const std::optional<std::uint64_t> consent = analytics_consent(env.headless, false, ctx.session, ctx.desired);
    ctx.gateway->analytics->set_consent(consent.has_value(), consent.value_or(0));
    ctx.control_client = control_client_for(ctx.session);
    ctx.control_tasks = make_control_task_channels(ctx.control_client);
    // The stored policy, the routing channels and the peer offer.
    RoutingTargets targets = routing_targets(ctx, pool, root, settings);
    auto applying = apply_routing_state(std::move(targets), ctx.desired, ctx.removed_from_control, true,
                                        "stored routing policy rejected; running the route");
    co_await std::move(applying);
    publish_gateway_facts(*ctx.gateway, ctx);
    start_control_tasks(io, *ctx.control_tasks, ctx.gateway);
    // The first opening: its outcome schedules the ticker's next attempt.
    ctx.connection.emplace(settings.connection, std::chrono::steady_clock::now());
    std::optional<ControlChannel> opened;
    if (settings.open_control) {
        auto opening = settings.open_control(ctx.session);
        opened = co_await std::move(opening);
    }
    store_opening(*ctx.connection, std::move(opened), std::chrono::steady_clock::now());
    // Built as a named result first: GCC 12 reads a plain `co_return ctx;` of
    // this record from the wrong place.
    Result<DaemonContext> started(std::move(ctx));
    co_return started;
}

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

    runtime::Receiver<UsageRecord> usage_rx = std::move(*started->usage_receiver);
    started->usage_receiver.reset();
    std::optional<JobOutcomeReceiver> outcomes = std::move(started->job_outcomes);
    started->job_outcomes.reset();
    std::optional<runtime::Receiver<engines::llm::SwapEvent>> engine_events = std::move(started->engine_events);
    started->engine_events.reset();
    LoopChannels channels{std::move(requests), platform::session_end_task(), std::move(usage_rx),
                          install_log_channel(), std::move(failure_channel.second), std::move(outcomes),
                          std::move(engine_events)};
    const auto period = telemetry_period(started->desired.telemetry_interval_secs);
    Loop loop(pool, std::move(env), std::move(settings), std::move(*started), ex, std::move(channels), period,
              std::move(signals));
    loop.io = io;
    if (!loop.settings.open_control)
        loop.settings.open_control = [](std::optional<state::Session>) -> asio::awaitable<std::optional<ControlChannel>> {
            co_return std::nullopt;
        };
    follow_connection(loop);
    loop.sources.set_reconnect_ticker(&loop.ctx.connection->ticker);
    if (loop.settings.housekeeping_period != kHousekeepingPeriod)
        loop.sources.set_housekeeping_period(loop.settings.housekeeping_period, std::chrono::steady_clock::now());
    {
        transport::OptionalTransport first = control_transport(loop);
        co_await online_then_apply(std::move(first), loop.ctx);
    }
    co_await removal_check(loop, !control_open(loop));
    prune(loop);
    telemetry::GpuWatchSettings device = loop.settings.device;
    auto build_sampler = [device] { return std::make_shared<SharedSampler>(telemetry::gpu_utilisation(device)); };
    auto sampler = co_await on_pool(pool, build_sampler);
    if (sampler) loop.sampler = std::move(*sampler);
    rebuild_status(loop);
    co_await resume_downloads(loop, loop.ctx.previous_run_cut_short);
    rebuild_status(loop);

    for (;;) {
        loop.sources.set_telemetry_period(telemetry_period(loop.ctx.desired.telemetry_interval_secs),
                                          std::chrono::steady_clock::now());
        LoopEvent event = co_await next_loop_event(loop.sources);
        asio::awaitable<bool> step = std::visit([&loop](auto& e) { return on_event(loop, e); }, event);
        const bool go_on = co_await std::move(step);
        if (!go_on) break;
    }
    loop.stop_requested = true;
    loop.sources.close_requests();
    Result<void> ended = co_await shut_down(loop);
    if (loop.failed)
        co_return unexpected(CoreError::other("the " + loop.failed->task + " failed: " + loop.failed->error));
    co_return ended;
}

}  // namespace

asio::awaitable<Result<DaemonContext>> daemon_start(runtime::BlockingPool& pool, AgentEnv env,
                                                    AgentSettings settings) {
    const auto here = co_await asio::this_coro::executor;
    auto io = runtime::pool_executor(here);
    // A start on its own has no loop to end: its tasks' failures are logged only.
    TaskFailureSender unread = runtime::channel<TaskFailure>(1).first;
    auto started = co_await start_agent(io, pool, env, settings, std::move(unread));
    co_return started;
}

asio::awaitable<Result<void>> run_daemon(runtime::BlockingPool& pool, AgentEnv env, RequestReceiver requests,
                                         AgentSettings settings) {
    // The agent's tasks run beside each other, each on a strand of its own,
    // whatever strand the caller runs on.
    const auto here = co_await asio::this_coro::executor;
    auto io = runtime::pool_executor(here);
    auto strand = runtime::own_strand(io);
    auto run = run_on_strand(io, pool, std::move(env), std::move(requests), std::move(settings));
    Result<void> ended = co_await asio::co_spawn(strand, std::move(run), asio::use_awaitable);
    co_return ended;
}

}  // namespace strell_core::daemon
