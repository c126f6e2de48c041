#include "core/daemon/agent_loop.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "core/daemon/deploy/deploy_flow.hpp"
#include "core/daemon/engines/gpu_memory_refresh.hpp"
#include "core/daemon/engines/staged_engine_update.hpp"
#include "core/daemon/serving/local_serving.hpp"
#include "core/daemon/serving/model_runtime.hpp"
#include "core/engines/llm/log_scan.hpp"
#include "core/log/log.hpp"
#include "core/settings/paths.hpp"
#include "core/runtime/pool_executor.hpp"
#include "core/base/overload.hpp"
#include "core/serve/context.hpp"

namespace strell_core::daemon::agent_loop {

namespace fs = std::filesystem;

namespace {

void restart_engine(const DaemonContext& ctx, std::string engine, std::vector<std::string> taken_ports = {}) {
    to_engines(ctx, engine_change::RestartEngine{share_desired(ctx.desired), std::move(engine), std::move(taken_ports)});
}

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

void act_on_model(Loop& loop, ModelAction& action) {
    std::visit(Overload{
                   [](std::monostate&) {},
                   [&](model_action::LoadFailed& a) {
                       if (a.new_text) LOG_WARN(kDaemonTarget, "model failed to load", {"model", a.model}, {"error", a.error});
                       if (!bind_error_text(a.error) || !restart_on_free_ports_due(loop)) return;
                       LOG_INFO(kDaemonTarget, "starting the model engine again on free ports", {"model", a.model});
                       restart_engine(loop.ctx, "llm", {a.model});
                   },
                   [&](model_action::PartlyOnCpu& a) {
                       LOG_WARN(kDaemonTarget, "model loaded partly on the CPU", {"model", a.model}, {"on_gpu", a.on_gpu},
                                {"total", a.total});
                   },
                   [&](model_action::RestartEngine& a) { restart_engine(loop.ctx, a.engine); },
               },
               action);
}

// A newly installed model's engine: a model the engines run (set to serve,
// a classifier, or one the routing sends requests to) has the engines
// brought in line with the new desired state at once, which rewrites a
// running engine's configuration; any other model has its engine's build
// fetched ahead of its first serving.
void engines_after_download(const DaemonContext& ctx, const std::optional<state::Pipeline>& installed) {
    if (!installed) return;
    const std::string id = state::pipeline_id(*installed);
    bool routed = false;
    for (const RoutedPipeline& r : routed_local_pipelines(ctx.desired))
        routed = routed || state::pipeline_id(r.pipeline->pipeline) == id;
    if (routed || is_classifier(*installed) || state::has_serving_settings(*installed)) {
        if (ctx.engine_worker) send_engine_change(*ctx.engine_worker, ctx.desired);
    } else {
        to_engines(ctx, engine_change::FetchEngine{std::string(state::pipeline_kind(*installed))});
    }
}

// The pipelines' load states before an update.
std::map<std::string, status::LoadState> load_states_of(const ModelRuntime& runtime) {
    std::map<std::string, status::LoadState> states;
    for (const auto& [id, entry] : runtime.entries) states.emplace(id, entry.state);
    return states;
}

// A model that starts or loads takes GPU memory the sizing counted as free:
// the list is read again, and its reading re-sizes the engines.
void refresh_gpu_memory_on_load(Loop& loop, const std::map<std::string, status::LoadState>& before,
                                const std::vector<std::string>& changed) {
    const auto& entries = loop.ctx.model_runtime.entries;
    const bool entered = std::any_of(changed.begin(), changed.end(), [&](const std::string& id) {
        auto now = entries.find(id);
        if (now == entries.end()) return false;
        const status::LoadState state = now->second.state;
        if (state != status::LoadState::Starting && state != status::LoadState::Loading) return false;
        auto was = before.find(id);
        return was == before.end() || was->second != state;
    });
    if (!entered) return;
    GpuMemoryRefresh refresh{&loop.pool, paths::engines_dir(loop.env.root, "llm") / "llama", loop.settings.gpu_listing,
                             loop.env.requests};
    start_gpu_memory_refresh(runtime::own_strand(loop.io), std::move(refresh));
}

// A staged engine build goes in while no model is loading or loaded: once
// the last busy one is done, or at once when the news of one comes while
// none is.
void follow_model_busy(Loop& loop, bool build_staged) {
    DaemonContext& ctx = loop.ctx;
    const bool busy = std::any_of(ctx.model_runtime.entries.begin(), ctx.model_runtime.entries.end(), [](const auto& e) {
        return e.second.state == status::LoadState::Loading || e.second.state == status::LoadState::Loaded;
    });
    if (busy) {
        ctx.model_busy = true;
        return;
    }
    const bool was_busy = std::exchange(ctx.model_busy, false);
    if (!was_busy && !build_staged) return;
    start_staged_engine_update(runtime::own_strand(loop.io),
                               StagedEngineUpdate{&loop.pool, loop.env.root, loop.env.requests});
}

}  // namespace

// The changed load states, logged and published, and the status.
asio::awaitable<void> refresh_model_runtime(Loop& loop) {
    DaemonContext& ctx = loop.ctx;
    const std::map<std::string, status::LoadState> before = load_states_of(ctx.model_runtime);
    const std::vector<std::string> changed = log_model_load_states(ctx.model_runtime, ctx.desired, ctx.engine_health);
    refresh_gpu_memory_on_load(loop, before, changed);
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
    LOG_INFO(kDaemonTarget, "another program holds this model's port; starting the model engine again on free ports",
             {"model", **found});
    restart_engine(loop.ctx, "llm", {**found});
}

// The engines' health lands in the context through the deploy flow; the
// load states follow it.
asio::awaitable<bool> on_event(Loop& loop, loop_event::JobOutcome& e) {
    const bool engine_health = std::holds_alternative<job_outcome::EngineStatuses>(e.outcome);
    // Staged, and the answer for a local asker.
    std::optional<std::pair<bool, std::optional<UpdateAnswer>>> update_end;
    if (const auto* update = std::get_if<job_outcome::UpdateOutcome>(&e.outcome)) {
        std::optional<UpdateAnswer> local;
        if (!update->command_id) local = update_answer_of(update->result);
        update_end.emplace(std::holds_alternative<update::update_result::Staged>(update->result), std::move(local));
    }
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
    if (update_end) {
        const bool go_on = co_await after_update_outcome(loop, update_end->first, std::move(update_end->second));
        co_return go_on;
    }
    if (engine_health) co_await refresh_model_runtime(loop);
    else rebuild_status(loop);
    co_return true;
}

// What the watcher saw folds into the load states; a model's server that
// couldn't bind its port restarts the engine on free ports (at most every
// 30 s), and a GPU build that can't run restarts its engine, which then
// picks the next build. A staged engine build is moved in when no model is
// busy.
asio::awaitable<bool> on_event(Loop& loop, loop_event::EngineEvent& e) {
    const bool build_staged = std::holds_alternative<engines::llm::swap_event::BuildStaged>(e.event);
    ModelAction action = apply_model_event(loop.ctx.model_runtime, std::move(e.event));
    act_on_model(loop, action);
    co_await refresh_model_runtime(loop);
    follow_model_busy(loop, build_staged);
    co_return true;
}

}  // namespace strell_core::daemon::agent_loop
