/*
 * Turns one Control command into a changed desired state and a FoldResult that says what is left
 * to do. apply_command_and_persist copies the live state; diff_and_apply notes the routed aliases
 * and the serving speech pipeline; apply_command picks the handler for the command type; what
 * differs afterwards becomes extra status updates, and then the copy is saved. Handlers change the
 * state in place and can fail after a first change, so they count on a copy that a refusal throws
 * away. The handlers here don't download, delete files or touch engines themselves: that work
 * travels in the result's effect.
 */
#include "core/daemon/deploy/fold.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <type_traits>

#include "core/daemon/deploy/agent_config.hpp"
#include "core/daemon/serving/local_serving.hpp"
#include "core/engines/llm/config.hpp"
#include "core/log/log.hpp"
#include "core/state/pipeline_ops.hpp"

namespace strell_core::daemon {

namespace {

constexpr std::string_view kFoldTarget = "strell_core::daemon::fold";
constexpr std::string_view kNoClassifiers = "this build has no classifier support";

using state::CommandType;
using state::DesiredState;
using state::Pipeline;
using state::PipelineEntry;

// Wraps a message as an invalid-command error, whose prefix the command's answer then shows:
// "unknown pipeline p1" is reported as "invalid command: unknown pipeline p1".
CoreError refused(std::string message) { return CoreError::invalid_command(std::move(message)); }

// A language model's alias and file name go onto llama-server's command
// line. One that can't (or an empty alias) would fail the engine's whole
// configuration and stop every model, so the command is refused instead.
Result<void> check_engine_names(const Pipeline& p) {
    // Speech models and classifiers pass unchecked, since the rule concerns only llama-server's
    // command line.
    const auto* lm = std::get_if<state::LanguageModel>(&p);
    if (!lm) return {};
    // A language model without serving settings has no alias to check, but its file name below
    // still matters.
    if (lm->serving) {
        const std::string& alias = lm->serving->alias;
        if (auto why = engines::llm::refuse_characters("serving alias", alias, !alias.empty()))
            return unexpected(refused(std::move(*why)));
    }
    if (auto why = engines::llm::refuse_characters("model file", lm->model_name))
        return unexpected(refused(std::move(*why)));
    return {};
}

// The same for an alias asked for by START_SERVING.
Result<void> check_engine_alias(const PipelineEntry& entry, std::string_view alias) {
    // START_SERVING brings a new alias but no new file name, so only the alias is checked here;
    // the file name was checked when its configuration came in.
    if (!std::holds_alternative<state::LanguageModel>(entry.pipeline)) return {};
    if (auto why = engines::llm::refuse_characters("serving alias", alias, !alias.empty()))
        return unexpected(refused(std::move(*why)));
    return {};
}

// The common ending of the handlers that need the engines rebuilt. The effect carries no pipeline
// id, because the engines are built from the whole state and not from the one change.
FoldResult engines_changed(std::string text, std::vector<StatusUpdate> updates = {}) {
    FoldResult r;
    r.status_updates = std::move(updates);
    r.text = std::move(text);
    r.effect = fold_effect::ApplyEngines{};
    return r;
}

// Checks the whole command before put_pipeline, so a refused deploy leaves the state as it was.
// The result text stays empty because the download's outcome decides the answer later.
Result<FoldResult> deploy_model(DesiredState& desired, const state::DeployModel& c) {
    if (is_classifier(c.config)) return unexpected(refused(std::string(kNoClassifiers)));
    if (auto ok = state::check_model_name(state::model_name(c.config)); !ok) return unexpected(std::move(ok.error()));
    // The command carries the id and the model name twice, and both copies must agree. The state
    // is keyed by the config's id while the Deploy effect uses the command's, so a mismatch would
    // ask for a download of a pipeline the state doesn't have.
    if (state::pipeline_id(c.config) != c.pipeline_id) return unexpected(refused("config pipeline_id != pipeline_id"));
    if (state::model_name(c.config) != c.model_name) return unexpected(refused("config model_name != model_name"));
    if (auto ok = state::check_serving_alias_free(desired.pipelines, c.config); !ok)
        return unexpected(std::move(ok.error()));
    if (auto ok = check_engine_names(c.config); !ok) return unexpected(std::move(ok.error()));
    // Both flags start false; the installed one is set when the download's Downloaded outcome
    // arrives.
    state::put_pipeline(desired, PipelineEntry{c.config, false, false});
    FoldResult r;
    r.effect = fold_effect::Deploy{c.pipeline_id};
    return r;
}

// START_MODEL and UPDATE_PIPELINE: new settings for a pipeline already here.
Result<PipelineEntry*> update_existing_pipeline(DesiredState& desired, const state::PipelineWithConfig& c) {
    // The entry is later looked up by the command's id but filled from the config, so differing
    // ids would store one pipeline's settings under another.
    if (state::pipeline_id(c.config) != c.pipeline_id) return unexpected(refused("config pipeline_id != pipeline_id"));
    if (auto ok = state::check_model_name(state::model_name(c.config)); !ok) return unexpected(std::move(ok.error()));
    if (is_classifier(c.config)) return unexpected(refused(std::string(kNoClassifiers)));
    if (auto ok = state::check_serving_alias_free(desired.pipelines, c.config); !ok)
        return unexpected(std::move(ok.error()));
    if (auto ok = check_engine_names(c.config); !ok) return unexpected(std::move(ok.error()));
    // The id leaves `stopped` before the pipeline is known to exist. A refusal further down
    // therefore returns with the state already changed, which is one reason the fold must run on a
    // copy.
    desired.stopped.erase(c.pipeline_id);
    PipelineEntry* entry = state::find_pipeline_mut(desired, c.pipeline_id);
    if (!entry) return unexpected(refused("unknown pipeline " + c.pipeline_id));
    // The entry keeps its installed flag when its settings are replaced. A new model name would
    // inherit that flag for a file that was never downloaded, so changing the model takes a new
    // deploy.
    if (state::model_name(entry->pipeline) != state::model_name(c.config))
        return unexpected(refused("model_name cannot change on an existing pipeline; redeploy to change the model"));
    // Replaces only the settings; installed and running keep their values. The returned pointer
    // aims into the desired state, so use it before pipelines are added or removed.
    entry->pipeline = c.config;
    return entry;
}

// A partial record: a stopped model gets no pid, and fields not set here stay unset so that
// diff_and_apply can tell them from values the handler chose.
transport::ModelStatus running_status(bool running) {
    transport::ModelStatus s;
    s.running = running;
    if (running) s.pid = 1;
    return s;
}

// Stores the new settings and marks the pipeline running in one step. The status says running as
// soon as the state does; the engine itself starts later, through the effect.
Result<FoldResult> start_model(DesiredState& desired, const state::PipelineWithConfig& c) {
    auto entry = update_existing_pipeline(desired, c);
    if (!entry) return unexpected(std::move(entry.error()));
    (*entry)->running = true;
    return engines_changed("model started", {{c.pipeline_id, running_status(true)}});
}

// Leaves the running flag alone and gives no status update of its own. One is added by
// diff_and_apply only if the new settings change the routed alias or the serving speech pipeline.
Result<FoldResult> update_pipeline(DesiredState& desired, const state::PipelineWithConfig& c) {
    auto entry = update_existing_pipeline(desired, c);
    if (!entry) return unexpected(std::move(entry.error()));
    return engines_changed("pipeline updated");
}

// Switches the running flag without touching the settings, unlike START_MODEL. Repeating the
// command is accepted and gives the same state and the same answer.
Result<FoldResult> set_inference(DesiredState& desired, const state::PipelineOnly& c, bool on) {
    PipelineEntry* entry = state::find_pipeline_mut(desired, c.pipeline_id);
    if (!entry) return unexpected(refused("unknown pipeline " + c.pipeline_id));
    // Only starting is refused for a classifier; stopping one goes through.
    if (on && is_classifier(entry->pipeline)) return unexpected(refused(std::string(kNoClassifiers)));
    entry->running = on;
    return engines_changed(on ? "inference started" : "inference stopped", {{c.pipeline_id, running_status(on)}});
}

Result<FoldResult> start_serving(DesiredState& desired, const state::StartServing& c) {
    const std::string& alias = c.model_display_name;
    const PipelineEntry* found = state::find_pipeline(desired, c.pipeline_id);
    // The alias check covers language models only. An unknown pipeline skips it and is refused
    // just below.
    if (found && std::holds_alternative<state::LanguageModel>(found->pipeline)) {
        if (auto owner = state::alias_owner(desired.pipelines, c.pipeline_id, alias))
            return unexpected(
                refused("serving alias '" + alias + "' is already served by language-model pipeline " + *owner));
    }
    if (!found) return unexpected(refused("unknown pipeline " + c.pipeline_id));
    // Serving needs the model file, so a pipeline whose download hasn't finished is refused and
    // not remembered as set to serve.
    if (!found->installed) return unexpected(refused("pipeline " + c.pipeline_id + " is not installed"));
    if (auto ok = check_engine_alias(*found, alias); !ok) return unexpected(std::move(ok.error()));

    state::serve_pipeline(desired, c.pipeline_id, alias);
    // Looked up again after the change, so that the port and alias reported below are the ones now
    // stored.
    const PipelineEntry& entry = *state::find_pipeline(desired, c.pipeline_id);
    transport::ModelStatus s;
    // Being set to serve isn't the same as serving: the pipeline can hold serving settings while
    // another speech model has the single speech slot. The pids, port and alias are reported only
    // when it really serves.
    const bool serves = pipeline_serves_model(desired, entry);
    if (serves) {
        s.pid = 1;
        s.serving_pid = 1;
        s.serving_port = state::serving_port(entry.pipeline);
        s.serving_alias = state::serving_alias(entry.pipeline);
    }
    s.serving = serves;
    const PipelineEntry* speech = state::serving_speech_pipeline(desired.pipelines);
    std::string text = "serving started";
    // For example, if speech pipeline A serves as "a" and this command names speech pipeline B, B
    // keeps its settings, its status says serving false, and the text names "a" as the one serving
    // now.
    if (!serves && speech)
        text = "set to serve; speech-to-text serves one model at a time, and " +
               state::serving_alias(speech->pipeline) + " serves now";
    return engines_changed(std::move(text), {{c.pipeline_id, std::move(s)}});
}

// Takes back the serving settings but not the running flag, and the status record leaves running
// unset to match. A pipeline that wasn't serving gets the same successful answer.
Result<FoldResult> stop_serving(DesiredState& desired, const state::PipelineOnly& c) {
    const PipelineEntry* entry = state::find_pipeline(desired, c.pipeline_id);
    if (!entry) return unexpected(refused("unknown pipeline " + c.pipeline_id));
    if (is_classifier(entry->pipeline))
        return unexpected(refused("classifier pipelines are resident and cannot be unserved"));
    state::unserve_pipeline(desired, c.pipeline_id);
    transport::ModelStatus s;
    s.serving = false;
    return engines_changed("serving stopped", {{c.pipeline_id, std::move(s)}});
}

// The file a server-side name stands for: the extension is added unless it
// is empty or already ends the name.
std::string server_file_name(const std::string& name, const std::optional<std::string>& extension) {
    // With extension ".gguf", "model" becomes "model.gguf", while "model.gguf" stays as it is and
    // doesn't get the ending twice.
    if (!extension || extension->empty() || name.ends_with(*extension)) return name;
    return name + *extension;
}

// Removes the pipeline from the state and leaves deleting the file to the Uninstall effect. A
// pipeline the state doesn't know can still have its file removed if the command names the file.
Result<FoldResult> uninstall_model(DesiredState& desired, const state::UninstallModel& c) {
    std::string file;
    if (const PipelineEntry* entry = state::find_pipeline(desired, c.pipeline_id)) {
        // A classifier counts as set to serve whatever its settings, so removing one always takes
        // force_stop.
        const bool set_to_serve = is_classifier(entry->pipeline) || state::has_serving_settings(entry->pipeline);
        if (set_to_serve && !c.force_stop)
            return unexpected(refused("pipeline " + c.pipeline_id + " is serving; retry with force_stop"));
        // The name must be copied out before remove_pipeline, which takes the entry it is read
        // from.
        file = state::model_name(entry->pipeline);
        state::remove_pipeline(desired, c.pipeline_id);
    } else {
        if (!c.filename_on_server) return unexpected(refused("unknown pipeline " + c.pipeline_id));
        file = server_file_name(*c.filename_on_server, c.file_extension);
        // This name comes straight from the command and not from a pipeline that was checked when
        // it was added. It must pass the same check, because the effect promises one plain file
        // name in the models folder.
        if (auto ok = state::check_model_name(file); !ok) return unexpected(std::move(ok.error()));
    }
    FoldResult r;
    transport::ModelStatus s;
    s.installed = false;
    s.running = false;
    s.serving = false;
    r.status_updates.emplace_back(c.pipeline_id, std::move(s));
    r.effect = fold_effect::Uninstall{c.pipeline_id, std::move(file)};
    r.text = "model uninstalled";
    return r;
}

// Removes the pipeline only while it isn't installed, so a cancel that comes after the download
// finished keeps the model. An unknown id isn't refused: the effect is still given, and a
// Downloaded that arrives after the removal is turned into a cancelled failure by
// normalise_job_outcome.
Result<FoldResult> cancel_deploy(DesiredState& desired, const state::PipelineOnly& c) {
    if (const PipelineEntry* entry = state::find_pipeline(desired, c.pipeline_id); entry && !entry->installed)
        state::remove_pipeline(desired, c.pipeline_id);
    FoldResult r;
    r.effect = fold_effect::CancelDeploy{c.pipeline_id};
    r.text = "deploy cancelled";
    return r;
}

// Reads the state without changing it and sets no effect, so asking for status never disturbs the
// engines.
FoldResult status_of_all_pipelines(const DesiredState& desired) {
    FoldResult r;
    for (const PipelineEntry& e : desired.pipelines)
        r.status_updates.emplace_back(state::pipeline_id(e.pipeline), model_status_record(desired, e));
    r.text = "status reported";
    return r;
}

// Returns the first update for the pipeline, or null. The pointer is into status_updates and is
// good only until that vector grows, so look it up again after adding an update.
StatusUpdate* update_for(FoldResult& r, const std::string& id) {
    for (StatusUpdate& u : r.status_updates)
        if (u.first == id) return &u;
    return nullptr;
}

}  // namespace

// Each case must ask the payload for the type that belongs to its command. The switch has no
// default, so a compiler that warns about unhandled enumerators points here when a command type is
// added.
Result<FoldResult> apply_command(DesiredState& desired, const state::CommandPayload& payload) {
    switch (payload.type) {
        case CommandType::DeployModel: return deploy_model(desired, payload.get<state::DeployModel>());
        case CommandType::CancelDeploy: return cancel_deploy(desired, payload.get<state::PipelineOnly>());
        case CommandType::StartModel: return start_model(desired, payload.get<state::PipelineWithConfig>());
        case CommandType::StartModelInference: return set_inference(desired, payload.get<state::PipelineOnly>(), true);
        case CommandType::StopModelInference: return set_inference(desired, payload.get<state::PipelineOnly>(), false);
        case CommandType::StartServing: return start_serving(desired, payload.get<state::StartServing>());
        case CommandType::StopServing: return stop_serving(desired, payload.get<state::PipelineOnly>());
        case CommandType::UninstallModel: return uninstall_model(desired, payload.get<state::UninstallModel>());
        case CommandType::UpdatePipeline: return update_pipeline(desired, payload.get<state::PipelineWithConfig>());
        case CommandType::Status: return status_of_all_pipelines(desired);
        // Reported as a general error and not as an invalid command, since the command itself is
        // valid but has no place in the fold.
        case CommandType::UpdateAgent:
            return unexpected(CoreError::other("UPDATE_AGENT is handled outside the fold"));
        case CommandType::UpdateAgentConfig:
            return fold_agent_config(desired, payload.get<state::AgentConfigOnly>().agent_config);
    }
    return unexpected(CoreError::other("unknown command type"));
}

Result<FoldResult> diff_and_apply(DesiredState& desired, const state::CommandPayload& payload) {
    // Both snapshots must be taken before apply_command, which changes the state in place.
    const std::optional<std::string> speech_before = state::serving_speech_pipeline_id(desired);
    const std::map<std::string, std::string> routed_before = routed_aliases(routed_local_pipelines(desired));

    auto folded = apply_command(desired, payload);
    if (!folded) return folded;
    FoldResult& r = *folded;

    const std::map<std::string, std::string> routed_after = routed_aliases(routed_local_pipelines(desired));
    // Collects every id whose alias differs between the snapshots. From {a: x, b: y} to {a: z, c:
    // y} it holds a (changed), b (gone) and c (new). The set keeps the ids unique and in ascending
    // order.
    std::set<std::string> changed;
    for (const auto& [id, alias] : routed_before)
        if (auto it = routed_after.find(id); it == routed_after.end() || it->second != alias) changed.insert(id);
    for (const auto& [id, alias] : routed_after)
        if (!routed_before.count(id)) changed.insert(id);
    for (const std::string& id : changed) {
        const PipelineEntry* entry = state::find_pipeline(desired, id);
        // A pipeline that left the state has no record to build; an uninstall has already reported
        // it itself.
        if (!entry) continue;
        transport::ModelStatus full = model_status_record(desired, *entry);
        // What the handler reported wins, and only the gaps are filled. A second record for the
        // same id would otherwise follow and could contradict the first.
        if (StatusUpdate* u = update_for(r, id)) {
            if (!u->second.backup) u->second.backup = full.backup;
            if (!u->second.serving_alias) u->second.serving_alias = full.serving_alias;
        } else {
            r.status_updates.emplace_back(id, std::move(full));
        }
    }

    const std::optional<std::string> speech_after = state::serving_speech_pipeline_id(desired);
    if (speech_before != speech_after) {
        // When serving passes from speech pipeline A to B, both need a record, though the command
        // named only one. An id is empty when no speech pipeline served on that side, and one
        // already reported above is skipped.
        for (const std::optional<std::string>& id : {speech_before, speech_after}) {
            if (!id || update_for(r, *id)) continue;
            if (const PipelineEntry* entry = state::find_pipeline(desired, *id))
                r.status_updates.emplace_back(*id, model_status_record(desired, *entry));
        }
    }
    return folded;
}

void keep_waiting_commands_of_pipelines(DesiredState& desired) {
    std::erase_if(desired.waiting_commands,
                  [&](const auto& entry) { return state::find_pipeline(desired, entry.first) == nullptr; });
}

Expected<PersistedFold, FoldFailure> apply_command_and_persist(const DesiredState& live,
                                                               const state::CommandPayload& payload,
                                                               const std::filesystem::path& root,
                                                               std::optional<std::string> waiter) {
    PersistedFold out{live, {}};
    auto folded = diff_and_apply(out.desired, payload);
    if (!folded) return unexpected(FoldFailure{true, folded.error().to_string()});
    // Only a deploy has its waiter kept, because its answer comes with the download; for other
    // commands the waiter is ignored.
    if (const auto* deploy = folded->effect ? std::get_if<fold_effect::Deploy>(&*folded->effect) : nullptr;
        deploy && waiter) {
        std::vector<std::string>& waiting = out.desired.waiting_commands[deploy->pipeline_id];
        // A command delivered twice is listed once, so it isn't answered twice when the download
        // ends.
        if (std::find(waiting.begin(), waiting.end(), *waiter) == waiting.end()) waiting.push_back(std::move(*waiter));
    }
    // Runs before the save, so the file on disk doesn't keep waiters for pipelines this command
    // removed.
    keep_waiting_commands_of_pipelines(out.desired);
    // The copy must be on disk before the caller sees it. On failure it is dropped with its
    // effect, so no work starts for a state that a restart would forget.
    if (auto saved = state::save_desired_state(out.desired, root); !saved) {
        const std::string why = saved.error().to_string();
        LOG_ERROR(kFoldTarget, "state persist failed", {"error", why});
        return unexpected(FoldFailure{false, "state persist failed: " + why});
    }
    out.result = std::move(*folded);
    return out;
}

// Reads only the payload and not the state, so it also works for a command that is refused later.
// A deploy of m.gguf as p1 reads "deploy m.gguf (p1)".
std::string describe_command(const state::CommandPayload& payload) {
    switch (payload.type) {
        case CommandType::DeployModel: {
            const auto& c = payload.get<state::DeployModel>();
            return "deploy " + c.model_name + " (" + c.pipeline_id + ")";
        }
        case CommandType::CancelDeploy: return "cancel deploy " + payload.get<state::PipelineOnly>().pipeline_id;
        case CommandType::StartModel: return "start model " + payload.get<state::PipelineWithConfig>().pipeline_id;
        case CommandType::StartModelInference:
            return "start inference " + payload.get<state::PipelineOnly>().pipeline_id;
        case CommandType::StopModelInference: return "stop inference " + payload.get<state::PipelineOnly>().pipeline_id;
        case CommandType::StartServing: {
            const auto& c = payload.get<state::StartServing>();
            return "start serving '" + c.model_display_name + "' on port " + std::to_string(c.port) + " (" +
                   c.pipeline_id + ")";
        }
        case CommandType::StopServing: return "stop serving " + payload.get<state::PipelineOnly>().pipeline_id;
        case CommandType::UninstallModel: return "uninstall " + payload.get<state::UninstallModel>().pipeline_id;
        case CommandType::UpdatePipeline:
            return "update pipeline " + payload.get<state::PipelineWithConfig>().pipeline_id;
        case CommandType::Status: return "status requested";
        case CommandType::UpdateAgent: return "agent update requested";
        case CommandType::UpdateAgentConfig: return "agent config update";
    }
    return "unknown command";
}

// Tells a lasting condition from a passing one: a closed queue needs a restart, while a full one
// empties as the worker catches up, so trying again makes sense.
std::string_view engine_change_refusal(bool queue_closed) {
    return queue_closed ? "Strell's engine worker has stopped; restart Strell"
                        : "Strell has too many changes waiting; try again shortly";
}

}  // namespace strell_core::daemon
