/*
 * Takes the outcomes of background jobs and brings the desired state, the download registry and
 * the listeners in line with them. run_deploy normalises an outcome and hands it to the on_outcome
 * overload for its type. The end of a download is first checked against the pipeline's current
 * generation; then its registry entries are taken out, the state is changed and saved, the records
 * are published, and the waiting commands are answered last. The handlers suspend in between, so
 * pointers into the state or the registry are used before a co_await or looked up again after it.
 */
#include "core/daemon/deploy/deploy_flow.hpp"

#include "core/control/offers.hpp"
#include "core/daemon/serving/local_serving.hpp"
#include "core/daemon/serving/routing_state.hpp"
#include "core/engines/stt/engine.hpp"
#include "core/log/log.hpp"
#include "core/base/overload.hpp"
#include "core/runtime/spawn.hpp"
#include "core/serve/context.hpp"
#include "core/state/pipeline.hpp"
#include "core/state/pipeline_ops.hpp"

namespace strell_core::daemon {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kDeployTarget = "strell_core::daemon";
constexpr std::string_view kEngineKeptFile = "its engine didn't stop, so its file was kept: ";

// The name the console and the log use: the model's, or the pipeline id of
// a pipeline that has gone.
std::string display_name(const state::DesiredState& desired, const std::string& pipeline_id) {
    const state::PipelineEntry* p = state::find_pipeline(desired, pipeline_id);
    return p ? state::model_name(p->pipeline) : pipeline_id;
}

// A failed save is only logged, and the change in memory stays. The file then lags behind the live
// state until a later save succeeds.
void save_or_log(const DeployScope& scope) {
    auto saved = state::save_desired_state(scope.state.desired, scope.context.root);
    if (!saved) LOG_ERROR(kDeployTarget, "state persist failed", {"error", saved.error().to_string()});
}

// The pipeline's saved waiting commands (only `id` when given) leave the
// state, as they are about to be answered; true when some did.
bool forget_waiting(state::DesiredState& desired, const std::string& pipeline_id,
                    const std::optional<std::string>& id = std::nullopt) {
    auto it = desired.waiting_commands.find(pipeline_id);
    if (it == desired.waiting_commands.end()) return false;
    if (!id) {
        desired.waiting_commands.erase(it);
        return true;
    }
    // With "c1" and "c2" saved, forgetting "c1" leaves "c2" and returns true. With "c1" alone the
    // pipeline's entry goes too, so this function leaves no empty list behind. An id that isn't
    // there returns false, which spares the callers a save.
    const std::size_t removed = std::erase(it->second, *id);
    if (it->second.empty()) desired.waiting_commands.erase(it);
    return removed > 0;
}

// What serves here changed outside a command: the gateway's serving flag,
// allowed origins and peer offer follow at once, not at the next command.
asio::awaitable<void> serving_changed(DeployScope& scope) {
    // The `false` leaves the routing policy alone; handle_command passes true for an
    // UPDATE_AGENT_CONFIG.
    if (!scope.context.apply_routing) co_return;
    auto applying = scope.context.apply_routing(false);
    co_await std::move(applying);
}

asio::awaitable<void> report_to(DeployScope& scope, std::string command_id, transport::CommandResult result) {
    auto reporting =
        report_command_result(scope.state.waiters, scope.context.publishers, std::move(command_id), std::move(result));
    co_await std::move(reporting);
}

// The starter first, then the commands that joined, in order.
asio::awaitable<void> answer_all(DeployScope& scope, std::optional<std::string> starter,
                                 std::vector<std::string> joined, transport::CommandResult result) {
    if (starter) {
        // `result` is copied for each command; moving it here would leave the commands that joined
        // with an emptied text.
        auto reporting = report_to(scope, std::move(*starter), result);
        co_await std::move(reporting);
    }
    for (std::string& id : joined) {
        auto reporting = report_to(scope, std::move(id), result);
        co_await std::move(reporting);
    }
}

// The end of a download that a newer one of its pipeline replaced: its
// starter learns so (even when it finished, the pipeline now deploys another
// file) and nothing else changes. True when it was one.
asio::awaitable<bool> answered_as_replaced(DeployScope& scope, const std::string& pipeline_id, std::uint64_t generation,
                                           const std::optional<std::string>& starter) {
    model_downloads::DownloadRegistry& reg = scope.state.downloads;
    // Has to come before deploy_superseded, which is true for abandoned generations as well:
    // abandon_downloads has already answered their commands, and the branch below would answer the
    // starter again. The erase both tests for the generation and forgets it, so the set doesn't
    // keep generations whose end has arrived.
    if (reg.abandoned.erase(generation) > 0) co_return true;
    if (!deploy_superseded(reg, pipeline_id, generation)) co_return false;
    if (starter) {
        // Only the starter's id is taken off the saved list. Other ids saved for the pipeline stay
        // there, as do the registry's waiters, for the newer download to answer.
        if (forget_waiting(scope.state.desired, pipeline_id, starter)) save_or_log(scope);
        auto reporting = report_to(scope, *starter, command_failed(std::string(kDeployReplaced)));
        co_await std::move(reporting);
    }
    co_return true;
}

asio::awaitable<void> publish_progress(DeployScope& scope, std::string pipeline_id, transport::DeployProgress record) {
    auto publishing = transport::publish_deploy_progress(scope.context.publishers, std::move(pipeline_id), record);
    (void)co_await std::move(publishing);
}

asio::awaitable<void> publish_model_record(DeployScope& scope, std::string pipeline_id, transport::ModelStatus record) {
    auto publishing = transport::publish_model_status(scope.context.publishers, std::move(pipeline_id), std::move(record));
    (void)co_await std::move(publishing);
}

// The waiters of the pipeline's running download, taken out with it.
std::vector<std::string> take_waiters(model_downloads::DownloadRegistry& reg, const std::string& pipeline_id) {
    std::vector<std::string> waiters;
    auto it = reg.downloads.find(pipeline_id);
    if (it == reg.downloads.end()) return waiters;
    // The waiters are moved out before the erase destroys the entry. Once it is gone,
    // stop_download finds nothing to cancel for this pipeline.
    waiters = std::move(it->second.waiters);
    reg.downloads.erase(it);
    return waiters;
}

model_downloads::DownloadProgress take_progress(model_downloads::DownloadRegistry& reg, const std::string& pipeline_id) {
    model_downloads::DownloadProgress record;
    auto it = reg.download_progress.find(pipeline_id);
    // A download that ended before its first progress report has no record; the caller then
    // publishes the values of a default one.
    if (it == reg.download_progress.end()) return record;
    record = it->second;
    reg.download_progress.erase(it);
    return record;
}

asio::awaitable<void> on_outcome(DeployScope& scope, job_outcome::DownloadProgress& e) {
    model_downloads::DownloadRegistry& reg = scope.state.downloads;
    // Has to precede the operator[] below, which creates a record when there is none: a late
    // report of a replaced download would otherwise write into the record of the newer one.
    if (deploy_superseded(reg, e.pipeline_id, e.generation)) co_return;
    model_downloads::DownloadProgress& record = reg.download_progress[e.pipeline_id];
    // None means that this report isn't to be shown, and then nothing is printed or published.
    auto shown = model_downloads::take_download_progress(record, scope.now, e.bytes_done, e.total_bytes);
    if (!shown) co_return;
    model_downloads::print_download_progress(display_name(scope.state.desired, e.pipeline_id), *shown);
    // The figures are copied before the first suspension, because `record` refers into the map and
    // another outcome may erase it while this one waits.
    transport::DeployProgress progress{transport::DeployStage::Downloading, *shown, record.done_bytes,
                                       record.total_bytes};
    auto publishing = publish_progress(scope, e.pipeline_id, progress);
    co_await std::move(publishing);
}

asio::awaitable<void> on_outcome(DeployScope& scope, job_outcome::Downloaded& e) {
    model_downloads::DownloadRegistry& reg = scope.state.downloads;
    // Comes before everything else, so that the end of a replaced download doesn't mark the
    // pipeline installed or take the waiters of the newer one.
    auto checking = answered_as_replaced(scope, e.pipeline_id, e.generation, e.command_id);
    const bool replaced = co_await std::move(checking);
    if (replaced) co_return;
    state::DesiredState& desired = scope.state.desired;
    model_downloads::finish_progress_line();
    LOG_INFO(kDeployTarget, "model installed: " + display_name(desired, e.pipeline_id));
    std::vector<std::string> joined = take_waiters(reg, e.pipeline_id);
    reg.download_errors.erase(e.pipeline_id);
    // Taken out here but published further down: the completed record repeats the byte counts of
    // the last progress report.
    const model_downloads::DownloadProgress last = take_progress(reg, e.pipeline_id);
    // Has to be read before `installed` is set, as that change is what can move speech to another
    // pipeline.
    const std::optional<std::string> speech_before = state::serving_speech_pipeline_id(desired);
    // A pipeline that had gone when the outcome came in doesn't get this far:
    // normalise_job_outcome turns its download into a cancelled one.
    if (state::PipelineEntry* entry = state::find_pipeline_mut(desired, e.pipeline_id)) entry->installed = true;
    (void)forget_waiting(desired, e.pipeline_id);
    // One save covers both the installed flag and the forgotten commands, so the file doesn't show
    // the model installed with its commands still waiting. It comes before the records and the
    // answers, which tell others of the change.
    save_or_log(scope);
    auto routing = serving_changed(scope);
    co_await std::move(routing);

    transport::DeployProgress done{transport::DeployStage::Completed, 100, last.done_bytes, last.total_bytes};
    auto progressing = publish_progress(scope, e.pipeline_id, done);
    co_await std::move(progressing);
    transport::ModelStatus installed;
    installed.installed = true;
    auto publishing = publish_model_record(scope, e.pipeline_id, std::move(installed));
    co_await std::move(publishing);

    // Speech serves one model at a time: an install can move which one.
    const std::optional<std::string> speech_after = state::serving_speech_pipeline_id(desired);
    // When speech moves from pipeline A to pipeline B, both get a fresh record, A's first. When
    // nothing served speech before, only B does. If B is the pipeline just installed, its full
    // record follows the short one published above.
    if (speech_after != speech_before) {
        const std::optional<std::string> moved[] = {speech_before, speech_after};
        for (const std::optional<std::string>& id : moved) {
            if (!id) continue;
            // Looked up again in each round, since the state may have changed while the previous
            // record was being published.
            const state::PipelineEntry* entry = state::find_pipeline(desired, *id);
            if (!entry) continue;
            auto status = publish_model_record(scope, *id, model_status_record(desired, *entry));
            co_await std::move(status);
        }
    }
    auto answering = answer_all(scope, e.command_id, std::move(joined), command_completed(std::string(kModelDeployed)));
    co_await std::move(answering);
}

asio::awaitable<void> on_outcome(DeployScope& scope, job_outcome::DownloadFailed& e) {
    model_downloads::DownloadRegistry& reg = scope.state.downloads;
    auto checking = answered_as_replaced(scope, e.pipeline_id, e.generation, e.command_id);
    const bool replaced = co_await std::move(checking);
    if (replaced) co_return;
    std::vector<std::string> joined = take_waiters(reg, e.pipeline_id);
    const model_downloads::DownloadProgress last = take_progress(reg, e.pipeline_id);
    if (forget_waiting(scope.state.desired, e.pipeline_id)) save_or_log(scope);
    // A cancelled download leaves no error behind and publishes a last record with the percentage
    // it had reached. A failed one keeps its error and is logged, but publishes no progress record
    // here.
    if (e.cancelled) {
        reg.download_errors.erase(e.pipeline_id);
        transport::DeployProgress cancelled{transport::DeployStage::Cancelled, last.pct, last.done_bytes,
                                            last.total_bytes};
        auto progressing = publish_progress(scope, e.pipeline_id, cancelled);
        co_await std::move(progressing);
    } else {
        // Two texts are in play: `detail` is kept for the pipeline, while `error` goes to the log
        // and to the waiting commands. The kept one is cleared when a later download of the
        // pipeline completes or is cancelled, and by abandon_downloads.
        reg.download_errors[e.pipeline_id] = e.detail;
        model_downloads::finish_progress_line();
        LOG_WARN(kDeployTarget, "download failed", {"pipeline_id", e.pipeline_id}, {"error", e.error});
    }
    std::string output = e.cancelled ? std::string(transport::kDeployCancelled) : e.error;
    auto answering = answer_all(scope, e.command_id, std::move(joined), command_failed(std::move(output)));
    co_await std::move(answering);
}

asio::awaitable<void> on_outcome(DeployScope& scope, job_outcome::ModelUnloaded& e) {
    const CommandContext& ctx = scope.context;
    // Spawned and not awaited, so a slow report holds up neither the removal nor the answer. It is
    // sent even when the file is kept below.
    runtime::spawn(ctx.launch.executor, "uninstalled report", control::report_model_uninstalled(ctx.control, e.pipeline_id));
    std::optional<std::string> error;
    bool keep = false;
    // The file stays while an engine may still have it open, and the command fails with the
    // reason.
    if (e.engine_not_stopped) {
        error = std::string(kEngineKeptFile) + *e.engine_not_stopped;
        keep = true;
    } else {
        // Two pipelines can name the same model file; it stays as long as one of them is left in
        // the state. The uninstalled pipeline must have left the state by now, or its own entry
        // would keep the file. Keeping it for this reason is no error, and the command completes.
        for (const state::PipelineEntry& entry : scope.state.desired.pipelines)
            keep = keep || state::model_name(entry.pipeline) == e.model_file;
    }
    if (!keep && ctx.launch.store) {
        auto file = model_downloads::model_file(*ctx.launch.store, e.model_file);
        if (file) {
            // The removal's end answers the command; the permit goes with it.
            runtime::spawn(ctx.launch.executor, "model removal",
                           model_downloads::model_removal_job(e.text, e.command_id, std::move(*file),
                                                              ctx.launch.store->events(), std::move(e.permit),
                                                              ctx.launch.pool));
            co_return;
        }
        // No path could be had for the name, so nothing is removed and the command fails with this
        // text.
        error = file.error().to_string();
    }
    auto reporting = run_background_job(scope.state.waiters, ctx.publishers, e.text, e.command_id, error);
    co_await std::move(reporting);
}

// A classifier whose inference didn't start is taken off inference, so the
// state says what runs, and the engines are given the state again.
asio::awaitable<void> inference_not_started(DeployScope& scope, const std::string& pipeline_id) {
    state::DesiredState& desired = scope.state.desired;
    state::PipelineEntry* entry = state::find_pipeline_mut(desired, pipeline_id);
    // Also keeps a failure from repeating itself: `running` is cleared before the engines get the
    // state again, so a second failure report for the same pipeline stops here.
    if (!entry || !is_classifier(entry->pipeline) || !entry->running) co_return;
    entry->running = false;
    // Built while `entry` is still valid; after the co_await below the pointer may no longer lead
    // to the pipeline.
    transport::ModelStatus record = model_status_record(desired, *entry);
    LOG_WARN(kDeployTarget, "inference did not start", {"pipeline_id", pipeline_id});
    save_or_log(scope);
    auto routing = serving_changed(scope);
    co_await std::move(routing);
    auto publishing = publish_model_record(scope, pipeline_id, std::move(record));
    co_await std::move(publishing);
    // This change answers no command. The one that asked for the inference is answered by the
    // JobFinished handler once this returns.
    if (scope.context.engine_worker) send_engine_change(*scope.context.engine_worker, desired);
}

asio::awaitable<void> on_outcome(DeployScope& scope, job_outcome::JobFinished& e) {
    // The state is corrected before the command is answered, so a requester told of the failure no
    // longer finds the pipeline marked as running. An error without a pipeline changes no state.
    if (e.error && e.pipeline_id) {
        auto checking = inference_not_started(scope, *e.pipeline_id);
        co_await std::move(checking);
    }
    auto reporting = run_background_job(scope.state.waiters, scope.context.publishers, std::move(e.output),
                                        std::move(e.command_id), std::move(e.error));
    co_await std::move(reporting);
}

// An update's end: a failure is warned of, and the UPDATE_AGENT that asked
// for it gets its result.
asio::awaitable<void> on_outcome(DeployScope& scope, job_outcome::UpdateOutcome& e) {
    // Empty only until the visit: each of the three alternatives sets it, and the dereference at
    // the end relies on that. A further alternative would need its own lambda here, or the visit
    // wouldn't compile.
    std::optional<transport::CommandResult> result;
    std::visit(Overload{
                   [&](update::update_result::Staged& s) { result = command_completed(update_staged_text(s.version)); },
                   [&](update::update_result::UpToDate&) { result = command_completed(std::string(kAlreadyUpToDate)); },
                   [&](update::update_result::Failed& f) {
                       LOG_WARN(kDeployTarget, "update staging failed", {"error", f.error});
                       result = command_failed(f.error);
                   },
               },
               e.result);
    // Without an id a staged or up-to-date result goes unmentioned; a failure has been logged
    // above.
    if (!e.command_id) co_return;
    auto reporting = report_to(scope, std::move(*e.command_id), std::move(*result));
    co_await std::move(reporting);
}

asio::awaitable<void> on_outcome(DeployScope& scope, job_outcome::EngineStatuses& e) {
    // The whole list is replaced, and before the endpoint is computed, because that reads the new
    // list.
    scope.engines = std::move(e.engines);
    if (scope.speech) (void)publish_if_changed(*scope.speech, compute_speech_endpoint(scope.engines, scope.state.desired));
    // Nothing is awaited here, yet the co_return is needed: it makes this a coroutine, which
    // returns an awaitable like the other overloads.
    co_return;
}

}  // namespace

std::string update_staged_text(std::string_view version) {
    return "update to " + std::string(version) + " staged; restarting to apply";
}

// With generation 5 recorded for the pipeline, a report of generation 4 is superseded and one of 5
// is not. Without a recorded generation the report counts as current, unless it was abandoned.
bool deploy_superseded(const model_downloads::DownloadRegistry& registry, const std::string& pipeline_id,
                       std::uint64_t generation) {
    if (registry.abandoned.contains(generation)) return true;
    auto it = registry.download_generations.find(pipeline_id);
    return it != registry.download_generations.end() && it->second != generation;
}

// A download can finish after its pipeline was removed from the state. Its end then becomes a
// cancelled failure, so that nothing is marked installed and its commands hear "deploy cancelled".
// The command id and the generation are carried over, as the staleness check and the answer need
// them; other outcomes pass through unchanged.
ModelJobOutcome normalise_job_outcome(ModelJobOutcome outcome, const state::DesiredState& desired) {
    auto* done = std::get_if<job_outcome::Downloaded>(&outcome);
    if (!done || state::find_pipeline(desired, done->pipeline_id)) return outcome;
    job_outcome::DownloadFailed failed{done->pipeline_id, std::string(transport::kDeployCancelled),
                                       std::string(transport::kDeployCancelled), done->command_id, done->generation,
                                       true};
    return ModelJobOutcome(std::move(failed));
}

// Needs both halves: a running engine of kind "stt" in the health list and a speech pipeline in
// the desired state. If either is missing there is no endpoint, even when the other is in place.
std::optional<serve::SpeechServing> compute_speech_endpoint(const std::vector<engines::EngineHealth>& engines,
                                                            const state::DesiredState& desired) {
    bool running = false;
    for (const engines::EngineHealth& e : engines) running = running || (e.kind == "stt" && e.running);
    const state::PipelineEntry* speech = state::serving_speech_pipeline(desired.pipelines);
    if (!running || !speech) return std::nullopt;
    // The port the speech engine starts whisper-server on, by the same rule.
    const auto* t = std::get_if<state::AudioTranscriber>(&speech->pipeline);
    if (!t) return std::nullopt;
    return serve::SpeechServing{state::serving_alias(speech->pipeline), engines::stt::whisper_server_port(*t)};
}

asio::awaitable<void> run_deploy(DeployScope scope, ModelJobOutcome outcome) {
    ModelJobOutcome normal = normalise_job_outcome(std::move(outcome), scope.state.desired);
    // The handlers take the scope and the outcome by reference and go on using them after they
    // suspend. Both live in this coroutine's frame, which stays until the step has been awaited,
    // so the step mustn't be spawned or returned instead. The lambda isn't a coroutine itself, so
    // its capture may go once the visit returns.
    asio::awaitable<void> step = std::visit([&scope](auto& e) { return on_outcome(scope, e); }, normal);
    co_await std::move(step);
}

}  // namespace strell_core::daemon
