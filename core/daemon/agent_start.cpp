#include "core/daemon/agent_loop.hpp"

#include <fstream>

#include "core/connect/connect_lock.hpp"
#include "core/connect/recovery.hpp"
#include "core/connect/used.hpp"
#include "core/daemon/control/control_tasks.hpp"
#include "core/daemon/deploy/agent_config.hpp"
#include "core/daemon/engines/reconciler.hpp"
#include "core/daemon/gateway_ports.hpp"
#include "core/daemon/serving_proxy.hpp"
#include "core/daemon/startup_helpers.hpp"
#include "core/daemon/temp_sweep.hpp"
#include "core/daemon/status/status_files.hpp"
#include "core/engines/gpu.hpp"
#include "core/files/fsutil.hpp"
#include "core/log/log.hpp"
#include "core/platform/memory.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/app_identity.hpp"
#include "core/programs/process_utils.hpp"
#include "core/runtime/pool_executor.hpp"
#include "core/runtime/spawn.hpp"
#include "core/serve/context.hpp"
#include "core/telemetry/analytics.hpp"
#include "core/base/text.hpp"
#include "core/update/boot_guard.hpp"
#include "core/update/record.hpp"

namespace strell_core::daemon::agent_loop {

namespace fs = std::filesystem;

namespace {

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

// Why a start failed, where it is read once the process has gone: in the
// log and in the status file (standard error may lead nowhere).
Unexpected<CoreError> start_failed(const fs::path& root, bool headless, CoreError error) {
    const std::string why = error.to_string();
    LOG_ERROR(kDaemonTarget, "agent didn't start", {"error", why});
    const status::Problem problem{status::unix_now_secs(), status::Severity::Error, "agent didn't start: " + why};
    (void)status::note_problem_in_status_file(root, default_status_snapshot(headless), problem);
    return unexpected(std::move(error));
}

// A version that can't stay up is counted here before it can fail again;
// an update's leftovers go, and a test-crash marker for this version fails
// the start.
Result<void> guard_this_version(const fs::path& root, const AgentSettings& settings) {
    if (auto guarded = update::confirm_or_roll_back_update(root, agent_version(), settings.restart_agent); !guarded)
        LOG_WARN(kDaemonTarget, "update boot guard failed", {"error", guarded.error().to_string()});
    update::remove_staging_leftovers(root);
    if (test_crash_marker_holds(paths::state_dir(root) / kTestCrashFile))
        return unexpected(CoreError::other("test-crash marker"));
    return {};
}

// Edits of the coding tools' files that an earlier run left half done are
// finished or undone before the agent can touch those files again, and the
// temporary files of whole-file writes that a killed run cut short go.
asio::awaitable<void> settle_what_an_earlier_run_left(runtime::BlockingPool& pool, fs::path root) {
    auto recover = [dir = paths::connect_state_dir(root)] {
        if (auto held = connect::ConnectRecordsLock::take(dir)) connect::recover_cut_short_changes(*held, dir);
    };
    (void)co_await on_pool_void(pool, recover);
    auto sweep = [root] { return remove_stale_temp_files(root); };
    auto swept = co_await on_pool(pool, sweep);
    if (swept && *swept > 0)
        LOG_INFO(kDaemonTarget, "removed temporary files an earlier run left", {"removed", static_cast<unsigned long long>(*swept)});
}

// The session (none: not onboarded) and the desired state, with what is
// installed and running marked and the registration's settings applied,
// saved again.
Result<void> load_session_and_desired(DaemonContext& ctx, const fs::path& root) {
    auto session = state::load_session(root);
    if (!session) LOG_WARN(kDaemonTarget, "session unreadable; starting unonboarded", {"error", session.error().to_string()});
    if (session && *session) {
        ctx.session = std::move(**session);
        LOG_INFO(kDaemonTarget, "session loaded", {"device", ctx.session->identity.device_id}, {"api", ctx.session->identity.api_url});
    } else {
        LOG_INFO(kDaemonTarget, std::string("not onboarded; run: ") + std::string(platform::kCommandName) + " register --registration-key <key>");
    }

    auto desired = state::load_desired_state(root);
    if (!desired) return unexpected(std::move(desired.error()));
    ctx.desired = std::move(*desired);
    mark_installed_and_running(ctx.desired, root);
    if (ctx.session) {
        if (auto applied = apply_registration_settings(root, *ctx.session, ctx.desired))
            ctx.desired = std::move(*applied);
    }
    return state::save_desired_state(ctx.desired, root);
}

// The running marker: found at the start, the last run was cut short; then
// written for this one.
asio::awaitable<void> note_running(DaemonContext& ctx, runtime::BlockingPool& pool, fs::path marker) {
    ctx.running_marker = marker;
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
        LOG_WARN(kDaemonTarget, "running marker not written; the next start can't tell a crash from a quit",
                 {"error", written ? written->message() : std::string("the job did not complete")});
}

// The data disk's free bytes at the start, and the GPU listing begun.
asio::awaitable<void> measure_the_device(DaemonContext& ctx, runtime::BlockingPool& pool, fs::path root,
                                         const AgentSettings& settings) {
    auto measure = [] { return process_utils::data_disk_free_bytes(); };
    auto free_bytes = co_await on_pool(pool, measure);
    ctx.free_bytes_at_start = free_bytes ? *free_bytes : std::nullopt;
    store_data_disk_free(ctx.free_bytes_at_start);
    engines::gpu::start_gpu_probe(paths::engines_dir(root, "llm") / "llama", settings.gpu_listing);
}

// The gateway's context, before the engines: the engine tells it its facts
// from its first start on.
void make_gateway_context(DaemonContext& ctx, runtime::BlockingPool& pool, const fs::path& state) {
    ctx.routing = std::make_shared<routing::SharedCompiledRoute>();
    auto usage_channel = runtime::channel<UsageRecord>(kUsageChannelCapacity);
    ctx.usage_receiver.emplace(std::move(usage_channel.second));
    ctx.gateway = prepare_gateway(ctx, state, std::move(usage_channel.first), &pool);
}

// The engine worker on `io`, handed the desired state, and the model store
// on its outcomes.
Result<void> start_engines(DaemonContext& ctx, asio::any_io_executor io, runtime::BlockingPool& pool,
                           const AgentEnv& env, const AgentSettings& settings) {
    auto engine_events = runtime::channel<engines::llm::SwapEvent>(engines::llm::kEngineEventRoom);
    EngineListSettings engine_settings = settings.engines;
    engine_settings.pool = &pool;
    engine_settings.llm.publish_facts = engine_facts_to_gateway(ctx.gateway->local_engine);
    auto engine_ctx = build_engine_context(io, env.root, env.headless, std::move(engine_events.first), std::move(engine_settings));
    if (!engine_ctx) return unexpected(std::move(engine_ctx.error()));
    EngineWorker worker = start_reconciler(io, std::move(*engine_ctx));
    ctx.engine_worker.emplace(worker.handle);
    ctx.engine_events.emplace(std::move(engine_events.second));
    send_engine_change(*ctx.engine_worker, ctx.desired);
    ctx.model_store = std::make_shared<model_downloads::ModelStore>(env.root, worker.handle.outcomes);
    ctx.job_outcomes.emplace(std::move(worker.outcomes));
    return {};
}

// What earlier runs kept: the models' names, settings and load times, the
// setup attempt and the analytics not yet sent.
asio::awaitable<void> remember_earlier_runs(DaemonContext& ctx, runtime::BlockingPool& pool, fs::path root) {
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
}

// Before the pipe answers: the first status it gives is this start's, with
// the session and desired state read and the ports the listeners take
// settled, never the placeholder of a process just begun.
asio::awaitable<void> publish_this_starts_status(const DaemonContext& ctx, runtime::BlockingPool& pool,
                                                 const AgentEnv& env) {
    auto settle = [root = env.root] { settle_listener_ports(root); };
    (void)co_await on_pool_void(pool, settle);
    publish_first_status(ctx, env);
}

void start_pipe_server(DaemonContext& ctx, asio::any_io_executor io, ipc::ControlPipe pipe, const AgentEnv& env,
                       const AgentSettings& settings, TaskFailureSender failures) {
    ctx.instance.emplace(std::move(pipe.instance));
    auto pipe_closed = runtime::oneshot<bool>();
    ctx.pipe_closed.emplace(std::move(pipe_closed.second));
    runtime::spawn(runtime::own_strand(io), std::string(kPipeServerTask),
                   serve_pipe_until(std::move(pipe.listener), env.status, env.requests, settings.pipe, ctx.pipe_stop,
                                    failures, std::move(pipe_closed.first)),
                   report_task_failure(std::string(kPipeServerTask), failures));
}

// Analytics' consent, Control's client and tasks and the stored routing
// policy, then the gateway's listener, bound only now so that its first
// request already finds the stored route.
asio::awaitable<void> start_serving(DaemonContext& ctx, asio::any_io_executor io, runtime::BlockingPool& pool,
                                    const AgentEnv& env, const AgentSettings& settings) {
    const std::optional<std::uint64_t> consent = analytics_consent(env.headless, false, ctx.session, ctx.desired);
    ctx.gateway->analytics->set_consent(consent.has_value(), consent.value_or(0));
    ctx.control_client = control_client_for(ctx.session);
    ctx.control_tasks = make_control_task_channels(ctx.control_client);
    RoutingTargets targets = routing_targets(ctx, pool, env.root, settings);
    auto applying = apply_routing_state(std::move(targets), ctx.desired, ctx.removed_from_control, true,
                                        "stored routing policy rejected; running the route");
    co_await std::move(applying);
    publish_gateway_facts(*ctx.gateway, ctx);
    start_control_tasks(io, *ctx.control_tasks, ctx.gateway);
    start_serving_proxy(io, pool, ctx.gateway, ctx.serving_failure, ctx.serving_stop);
}

// The first opening of Control's channel: its outcome schedules the
// ticker's next attempt.
asio::awaitable<void> open_control_first(DaemonContext& ctx, const AgentSettings& settings) {
    ctx.connection.emplace(settings.connection, std::chrono::steady_clock::now());
    std::optional<ControlChannel> opened;
    if (settings.open_control) {
        auto opening = settings.open_control(ctx.session);
        opened = co_await std::move(opening);
    }
    store_opening(*ctx.connection, std::move(opened), std::chrono::steady_clock::now());
}

}  // namespace

// The start-up; the control pipe's server is started on a strand of `io`.
asio::awaitable<Result<DaemonContext>> start_agent(asio::any_io_executor io, runtime::BlockingPool& pool,
                                                   const AgentEnv& env, const AgentSettings& settings,
                                                   TaskFailureSender failures) {
    const fs::path root = env.root;
    if (auto ec = paths::ensure_data_folders(root)) co_return unexpected(fsutil::data_folder_failure(root, ec));
    platform::return_large_blocks_to_the_system();

    // The pipe is claimed before anything is written: a start that finds
    // another agent still holding it leaves that agent's files alone, and
    // counts no start of an update on trial.
    ipc::PipeSettings pipe_settings = settings.pipe;
    platform::LocalSocketPath pipe_path = settings.pipe_path;
    auto pipe = co_await ipc::claim_control_pipe(std::move(pipe_settings), std::move(pipe_path));
    if (!pipe) co_return unexpected(std::move(pipe.error()));
    if (auto guarded = guard_this_version(root, settings); !guarded)
        co_return start_failed(root, env.headless, std::move(guarded.error()));
    co_await settle_what_an_earlier_run_left(pool, root);
    LOG_INFO(kDaemonTarget, "tarnwick daemon starting", {"version", agent_version()}, log::Field::raw("root", root.string()),
             {"edition", env.headless ? "headless" : "desktop"}, {"channel", kReleaseChannel});

    DaemonContext ctx;
    ctx.started_at = std::chrono::steady_clock::now();
    if (auto loaded = load_session_and_desired(ctx, root); !loaded)
        co_return start_failed(root, env.headless, std::move(loaded.error()));
    co_await note_running(ctx, pool, paths::state_dir(root) / kRunningFile);
    co_await measure_the_device(ctx, pool, root, settings);
    make_gateway_context(ctx, pool, paths::state_dir(root));
    if (auto started = start_engines(ctx, io, pool, env, settings); !started)
        co_return start_failed(root, env.headless, std::move(started.error()));
    co_await remember_earlier_runs(ctx, pool, root);
    co_await publish_this_starts_status(ctx, pool, env);
    start_pipe_server(ctx, io, std::move(*pipe), env, settings, failures);
    co_await start_serving(ctx, io, pool, env, settings);
    co_await open_control_first(ctx, settings);
    // Built as a named result first: GCC 12 reads a plain `co_return ctx;` of
    // this record from the wrong place.
    Result<DaemonContext> started(std::move(ctx));
    co_return started;
}

// The loop's first steps, before its first event: the connect state folder
// registered for the app-use notes, the update's countdown
// set, the command source and the reconnect ticker followed, the first session's online report, the
// removal check, the device sampler built and the interrupted downloads
// restarted.
asio::awaitable<void> begin_loop(Loop& loop) {
    // From now on the gateway's requests note which coding app sent them.
    connect::set_used_record_folder(paths::connect_state_dir(loop.env.root));
    if (!loop.settings.open_control)
        loop.settings.open_control = [](std::optional<state::Session>) -> asio::awaitable<std::optional<ControlChannel>> {
            co_return std::nullopt;
        };
    // An update on trial, or one rolled back, is looked at again once the
    // run has lasted its six housekeeping passes.
    if (auto record = update::read_update_record(loop.env.root)) {
        loop.update_countdown = kUpdateConfirmPasses;
        // One a person chose is no failure to show.
        if (update::refuses_its_version(*record))
            loop.ctx.rolled_back_update = status::RolledBackUpdate{record->to, record->from, record->rolled_back_at};
    }
    follow_connection(loop);
    loop.sources.set_reconnect_ticker(&loop.ctx.connection->ticker);
    loop.sources.set_link_check([&loop] { return link_needs_announcing(*loop.ctx.connection); });
    if (loop.settings.housekeeping_period != kHousekeepingPeriod)
        loop.sources.set_housekeeping_period(loop.settings.housekeeping_period, std::chrono::steady_clock::now());
    if (loop.settings.update_check_period != kUpdateCheckPeriod)
        loop.sources.set_update_check_period(loop.settings.update_check_period, std::chrono::steady_clock::now());
    {
        transport::OptionalTransport first = control_transport(loop);
        co_await online_then_apply(std::move(first), loop.ctx);
    }
    co_await removal_check(loop, !control_open(loop));
    prune(loop);
    co_await sync_claude(loop);
    telemetry::GpuWatchSettings device = loop.settings.device;
    auto build_sampler = [device] { return std::make_shared<SharedSampler>(telemetry::gpu_utilisation(device)); };
    auto sampler = co_await on_pool(loop.pool, build_sampler);
    if (sampler) loop.sampler = std::move(*sampler);
    rebuild_status(loop);
    co_await resume_downloads(loop, loop.ctx.previous_run_cut_short);
    rebuild_status(loop);
}

}  // namespace strell_core::daemon::agent_loop
