/*
 * Applies the outcomes of background jobs to the daemon's state. run_deploy first normalises an
 * outcome against the desired state, then hands it to the on_outcome overload for its type. The
 * download handlers share the registry and start by dropping outcomes of a replaced download, so a
 * late message can't disturb the one that runs now.
 */
#include "core/daemon/deploy_flow.hpp"

#include "core/log/log.hpp"
#include "core/state/pipeline.hpp"

namespace strell_core::daemon {

namespace {

constexpr std::string_view kDeployTarget = "strell_core::daemon";
constexpr std::string_view kDeployCancelled = "deploy cancelled";

// The name the console and the log use: the model's, or the pipeline id of
// a pipeline that has gone.
std::string display_name(const state::DesiredState& desired, const std::string& pipeline_id) {
    // The pipeline can be gone by the time an outcome arrives, so a missing entry is expected
    // here.
    const state::PipelineEntry* p = state::find_pipeline(desired, pipeline_id);
    return p ? state::model_name(p->pipeline) : pipeline_id;
}

void on_outcome(DeployScope& scope, job_outcome::DownloadProgress& e) {
    // Must come before the record is fetched: bytes of a replaced download would distort the rate
    // of the new one.
    if (deploy_superseded(scope.registry, e.pipeline_id, e.generation)) return;
    model_downloads::DownloadProgress& record = scope.registry.download_progress[e.pipeline_id];
    // Every outcome updates the record, but a value comes back only when a line is due.
    auto shown = model_downloads::take_download_progress(record, scope.now, e.bytes_done, e.total_bytes);
    if (shown) model_downloads::print_download_progress(display_name(scope.desired, e.pipeline_id), *shown);
}

void on_outcome(DeployScope& scope, job_outcome::Downloaded& e) {
    if (deploy_superseded(scope.registry, e.pipeline_id, e.generation)) return;
    model_downloads::DownloadRegistry& reg = scope.registry;
    model_downloads::finish_progress_line();
    LOG_INFO(kDeployTarget, "model installed: " + display_name(scope.desired, e.pipeline_id));
    reg.downloads.erase(e.pipeline_id);
    // Clears what an earlier failed attempt left, so an installed model no longer shows an old
    // error.
    reg.download_errors.erase(e.pipeline_id);
    reg.download_progress.erase(e.pipeline_id);
    for (state::PipelineEntry& entry : scope.desired.pipelines)
        if (state::pipeline_id(entry.pipeline) == e.pipeline_id) entry.installed = true;
    auto saved = state::save_desired_state(scope.desired, scope.root);
    // A failed save is only logged: the pipeline stays installed in memory, but the file doesn't
    // record it.
    if (!saved) LOG_ERROR(kDeployTarget, "state persist failed", {"error", saved.error().to_string()});
}

void on_outcome(DeployScope& scope, job_outcome::DownloadFailed& e) {
    if (deploy_superseded(scope.registry, e.pipeline_id, e.generation)) return;
    model_downloads::DownloadRegistry& reg = scope.registry;
    reg.downloads.erase(e.pipeline_id);
    reg.download_progress.erase(e.pipeline_id);
    // A cancel was asked for and isn't an error, so it leaves neither an error entry nor a
    // warning.
    if (e.cancelled) {
        reg.download_errors.erase(e.pipeline_id);
        return;
    }
    reg.download_errors[e.pipeline_id] = e.detail;
    model_downloads::finish_progress_line();
    LOG_WARN(kDeployTarget, "download failed", {"pipeline_id", e.pipeline_id}, {"error", e.error});
}

void on_outcome(DeployScope&, job_outcome::ModelUnloaded& e) {
    if (e.engine_not_stopped)
        LOG_WARN(kDeployTarget, "model's engine didn't stop", {"pipeline_id", e.pipeline_id},
                 {"error", *e.engine_not_stopped});
}

void on_outcome(DeployScope& scope, job_outcome::EngineStatuses& e) { scope.engines = std::move(e.engines); }

void on_outcome(DeployScope&, job_outcome::JobFinished& e) {
    // A job a command started is answered to that command; one nobody
    // started only leaves its failure in the log.
    if (!e.command_id && e.error) LOG_WARN(kDeployTarget, "background job failed", {"error", *e.error});
}

}  // namespace

bool deploy_superseded(const model_downloads::DownloadRegistry& registry, const std::string& pipeline_id,
                       std::uint64_t generation) {
    // With generation 3 registered, an outcome of generation 2 is superseded and one of 3 isn't. A
    // pipeline with no registered generation is never superseded.
    auto it = registry.download_generations.find(pipeline_id);
    return it != registry.download_generations.end() && it->second != generation;
}

ModelJobOutcome normalise_job_outcome(ModelJobOutcome outcome, const state::DesiredState& desired) {
    auto* done = std::get_if<job_outcome::Downloaded>(&outcome);
    if (!done || state::find_pipeline(desired, done->pipeline_id)) return outcome;
    // The command id and generation are carried over, so the replaced outcome still answers the
    // right command and still passes through the superseded check.
    job_outcome::DownloadFailed failed{done->pipeline_id, std::string(kDeployCancelled), std::string(kDeployCancelled),
                                       done->command_id, done->generation, true};
    return ModelJobOutcome(std::move(failed));
}

void run_deploy(DeployScope scope, ModelJobOutcome outcome) {
    // Normalising comes first so that the Downloaded handler only sees pipelines that are still in
    // the desired state. The result is kept in a variable because handlers take it by non-const
    // reference and may move parts out of it.
    ModelJobOutcome normal = normalise_job_outcome(std::move(outcome), scope.desired);
    std::visit([&scope](auto& e) { on_outcome(scope, e); }, normal);
}

}  // namespace strell_core::daemon
