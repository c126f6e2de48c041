/*
 * Carries out the requests that reach the agent loop as AgentRequest events. on_event hands the
 * variant to handle_request, std::visit picks the handle overload for its kind, and the bool that
 * comes back says whether the loop goes on; the handler for Shutdown is the one that returns
 * false. Handlers work on the shared Loop and its DaemonContext, and send file writes to loop.pool
 * so that the loop isn't held up by the disk. Starting, stopping, removing and cancelling a model
 * become command payloads that go through carry_out or carry_out_for, as commands from Control
 * would be read.
 */
#include "core/daemon/agent_loop.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <atomic>

#include "core/daemon/serving/local_serving.hpp"
#include "core/daemon/status/status_files.hpp"
#include "core/json/write.hpp"
#include "core/log/log.hpp"
#include "core/state/model_settings.hpp"
#include "core/state/pipeline_ops.hpp"

namespace strell_core::daemon::agent_loop {

namespace fs = std::filesystem;

namespace {

// Answers a change's asker, when there is one.
void answer_change(ChangeAnswerSender& answer, ChangeAnswer verdict) {
    if (answer) answer->send(std::move(verdict));
}

std::string settings_text(const state::ModelSettings& s) { return json::write_compact(s); }

// Grows by one for each serving change that has an asker, so ids differ within a run. fetch_add
// returns the value before the addition: the first id is built from 0, the next from 1.
std::atomic<std::uint64_t> g_local_serving_changes{0};

// The id of a serving change the loop makes for a local request.
std::string next_local_serving_id() {
    // Relaxed order is enough, as only the number itself has to be unique and no other data is
    // handed over through it.
    return local_command_id("serving", g_local_serving_changes.fetch_add(1, std::memory_order_relaxed));
}

// Saves to disk first and changes memory only after that succeeded, so a failed save leaves the
// settings in use as they were and the asker gets the error text.
asio::awaitable<void> set_model_settings(Loop& loop, local::SetModelSettings& r) {
    const state::PipelineEntry* p = state::find_pipeline(loop.ctx.desired, r.pipeline_id);
    if (!p || !std::holds_alternative<state::LanguageModel>(p->pipeline)) {
        LOG_WARN(kDaemonTarget, "model settings for a model that isn't a language model on this device",
                 {"pipeline_id", r.pipeline_id});
        answer_change(r.answer, "no language model with pipeline id " + r.pipeline_id + " is deployed on this device");
        co_return;
    }
    // The job gets its own copies because it runs on a pool thread. The entry p isn't used past
    // the wait below, since the desired state may change while this coroutine is suspended.
    const fs::path root = loop.env.root;
    const std::string id = r.pipeline_id;
    const state::ModelSettings settings = r.settings;
    auto store = [root, id, settings] { return state::store_model_settings(root, id, settings); };
    auto job = co_await on_pool(loop.pool, store);
    // A job that never completed becomes a failed Result, so that case and a failed write share
    // the one error path below.
    Result<void> saved = job ? std::move(*job) : Result<void>(unexpected(CoreError::other("the save did not complete")));
    if (!saved) {
        const std::string why = saved.error().to_string();
        LOG_WARN(kDaemonTarget, "model settings not saved", {"pipeline_id", id}, {"error", why});
        answer_change(r.answer, why);
        co_return;
    }
    LOG_INFO(kDaemonTarget, "model settings changed", {"pipeline_id", id}, log::Field::raw("settings", settings_text(settings)));
    // Empty settings are kept as no entry at all, so setting them for a model erases what it had.
    if (settings.empty()) loop.ctx.model_settings.erase(id);
    else loop.ctx.model_settings[id] = settings;
    // No text means success; the failures above answer with the reason.
    answer_change(r.answer, std::nullopt);
    rebuild_status(loop);
}

// A command the loop makes itself, read as Control's would be (START_SERVING
// takes its host and port from the environment the same way).
state::CommandPayload local_command(std::string_view type, const std::string& pipeline_id,
                                    boost::json::object members = {}) {
    boost::json::object doc{{"type", type}, {"pipeline_id", pipeline_id}};
    // Members join the two fixed fields, and one with the same key would replace it. For a removal
    // the document ends up with type UNINSTALL_MODEL, the pipeline_id and force_stop true.
    for (auto& m : members) doc[m.key()] = std::move(m.value());
    state::ParsedCommand parsed = state::parse_command(boost::json::value(std::move(doc)));
    // The payload is taken without a check, so a new caller must pass a type and members that
    // parse_command accepts.
    return std::move(*parsed.payload);
}

// START_SERVING, under the name the model served under before, or
// STOP_SERVING; the asker, when there is one, is answered once the engines
// have the change.
asio::awaitable<void> set_serving(Loop& loop, local::SetServing& r) {
    const state::PipelineEntry* entry = state::find_pipeline(loop.ctx.desired, r.pipeline_id);
    // Only a start needs the entry, for the model's name. A stop for an unknown id still goes on
    // as a command.
    if (r.serve && !entry) {
        LOG_WARN(kDaemonTarget, "serve toggle for unknown pipeline", {"pipeline_id", r.pipeline_id});
        answer_change(r.answer, "no model with pipeline id " + r.pipeline_id + " is deployed on this device");
        co_return;
    }
    // Only the chosen branch is evaluated, so entry is dereferenced just for a start, where the
    // check above has ruled out null.
    state::CommandPayload payload =
        r.serve ? local_command("START_SERVING", r.pipeline_id,
                                {{"model_display_name", state::lookup_model_name(loop.ctx.desired, *entry)}})
                : local_command("STOP_SERVING", r.pipeline_id);
    if (!r.answer) {
        auto carrying = carry_out(loop, std::nullopt, std::move(payload));
        co_await std::move(carrying);
    } else {
        LocalWaiter waiter = std::move(*r.answer);
        // Moving the sender out leaves the optional engaged with a moved-from value; the reset
        // makes it truly empty.
        r.answer.reset();
        auto carrying = carry_out_for(loop, next_local_serving_id(), std::move(payload), std::move(waiter));
        co_await std::move(carrying);
    }
    rebuild_status(loop);
}

// One handler per request kind, each true to go on and false to end the loop:
// a new kind without a handler fails to compile instead of being dropped.
asio::awaitable<bool> handle(Loop&, local::Shutdown&) { co_return false; }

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
    // Saving and rebuilding the status happen only when this returns true.
    if (status::apply_catalogue_names(ctx.model_names, names)) {
        const fs::path root = loop.env.root;
        // The pool job writes this snapshot, so it never reads ctx.model_names while the loop may
        // be changing it.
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
    state::CommandPayload payload = local_command("UNINSTALL_MODEL", r.pipeline_id, {{"force_stop", true}});
    auto carrying = carry_out_for(loop, next_local_removal_id(), std::move(payload), std::move(r.answer));
    co_await std::move(carrying);
    rebuild_status(loop);
    co_return true;
}

asio::awaitable<bool> handle(Loop& loop, local::ConnectChanged&) {
    app_changes(loop, {});
    // Another process changed the apps: every waiting change is worth a look.
    loop.apps.next_checks.clear();
    // A run already under way may have passed a change before the other process altered it, so it
    // is flagged for another look.
    if (loop.apps.waiting_run) loop.apps.recheck_all = true;
    co_await connected_apps_changed(loop);
    co_return true;
}

asio::awaitable<bool> handle(Loop& loop, local::ConnectedToolsUpdated& r) {
    // The outcome is noted even when nothing changed; only a change leads on to
    // connected_apps_changed.
    note_connected_apps_sync(loop.apps, std::move(r.models), ConnectedAppsSync{r.changed, r.failed, r.still_paused},
                             std::chrono::steady_clock::now());
    if (r.changed) co_await connected_apps_changed(loop);
    co_return true;
}

asio::awaitable<bool> handle(Loop& loop, local::LoadModel& r) {
    const state::PipelineEntry* p = state::find_pipeline(loop.ctx.desired, r.pipeline_id);
    // A classifier passes once installed, while other kinds also need serving settings. An
    // installed language model without them only gets the debug line.
    if (p && p->installed && (is_classifier(p->pipeline) || state::has_serving_settings(p->pipeline)))
        to_engines(loop.ctx, engine_change::LoadAhead{state::serving_alias(p->pipeline)});
    else
        LOG_DEBUG(kDaemonTarget, "not loaded: it isn't serving", {"pipeline_id", r.pipeline_id});
    co_return true;
}

asio::awaitable<bool> handle(Loop&, local::Ping& r) {
    // Answered from the loop itself, so a reply shows that the loop is still taking events.
    r.answer.send(true);
    co_return true;
}

asio::awaitable<bool> handle(Loop& loop, local::ShowWindow&) {
    // The value comes from the channel's own version, so no counter is kept here: at version 4 it
    // sends 5.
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
    if (r.version) LOG_INFO(kDaemonTarget, "update available", {"version", *r.version});
    // An empty version is stored too, which clears an update announced earlier.
    loop.ctx.available_update = r.version;
    rebuild_status(loop);
    co_return true;
}

asio::awaitable<bool> handle(Loop& loop, local::UpdateNow& r) {
    // Not awaited: the sender goes along with the check, and this handler answers nothing itself.
    start_update_check(loop, true, std::move(r.answer));
    co_return true;
}

asio::awaitable<bool> handle(Loop& loop, local::UpdateApply& r) {
    request_update(loop, std::move(r.answer));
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

// The engines sized again (a new build, a new GPU reading), while a language
// model is set to serve.
void resize_serving_engines(const DaemonContext& ctx) {
    // One matching entry is enough, and an empty list gives false, so nothing is sent. A device
    // that serves only classifiers doesn't match either.
    const bool serving = std::any_of(ctx.desired.pipelines.begin(), ctx.desired.pipelines.end(), [](const auto& e) {
        return e.installed && std::holds_alternative<state::LanguageModel>(e.pipeline) &&
               state::has_serving_settings(e.pipeline);
    });
    if (serving && ctx.engine_worker) send_engine_change(*ctx.engine_worker, ctx.desired);
}

asio::awaitable<bool> handle(Loop& loop, local::ReapplyEngines&) {
    resize_serving_engines(loop.ctx);
    co_return true;
}

asio::awaitable<bool> handle(Loop& loop, local::GpuMemoryRead&) {
    resize_serving_engines(loop.ctx);
    co_return true;
}

asio::awaitable<bool> handle_request(Loop& loop, LocalRequest& request) {
    // The awaitable starts only when awaited, and the handler holds a reference into the request,
    // so the request must outlive the wait below.
    asio::awaitable<bool> step = std::visit([&loop](auto& r) { return handle(loop, r); }, request);
    const bool go_on = co_await std::move(step);
    co_return go_on;
}

}  // namespace

asio::awaitable<bool> on_event(Loop& loop, loop_event::AgentRequest& e) {
    const bool go_on = co_await handle_request(loop, e.request);
    co_return go_on;
}

}  // namespace strell_core::daemon::agent_loop
