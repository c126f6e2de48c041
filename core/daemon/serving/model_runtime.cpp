/*
 * Keeps the last known load state of each local language model and turns it into status records.
 * apply_model_event folds engine events into the shared ModelRuntime, keyed by alias;
 * update_load_states then combines them with engine health into entries keyed by pipeline id and
 * returns the ids that changed. log_model_load_states runs that pass with the current time, and
 * model_runtime_records builds records for the ids it is given. An event therefore shows in the
 * entries after the next pass, not at once. Nothing here locks the ModelRuntime, so callers must
 * keep their calls from overlapping.
 */
#include "core/daemon/serving/model_runtime.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "core/daemon/serving/local_serving.hpp"
#include "core/log/log.hpp"
#include "core/log/redact.hpp"
#include "core/base/overload.hpp"
#include "core/store/unusable_builds.hpp"
#include "core/base/text.hpp"

namespace strell_core::daemon {

namespace {

namespace sev = engines::llm::swap_event;
using engines::llm::SwapModelState;
using status::LoadState;

constexpr std::size_t kLoadErrorChars = 300;
constexpr std::string_view kRuntimeTarget = "strell_core::daemon";

// The pointer borrows from the vector; null means there is no health report for the language
// engine.
const engines::EngineHealth* llm_health(const std::vector<engines::EngineHealth>& engines) {
    for (const auto& e : engines)
        if (e.kind == "llm") return &e;
    return nullptr;
}

LoadInput input_for(const std::string& id, const std::string& alias, const engines::EngineHealth* llm) {
    LoadInput in{id, alias, std::nullopt, false};
    if (!llm) return in;
    // A reason given for this one model outranks the engine's general error.
    const auto left_out = llm->left_out.find(alias);
    if (left_out != llm->left_out.end()) in.error = left_out->second;
    else in.error = llm->error;
    // Up is judged per model: an engine that runs but doesn't list the alias counts as down for
    // it, and update_load_states then settles on Failed or Starting.
    in.engine_up = llm->running && left_out == llm->left_out.end() &&
                   std::find(llm->models.begin(), llm->models.end(), alias) != llm->models.end();
    return in;
}

// Until the engine's event stream speaks of the model, the last word the
// engine gave holds: a load that failed, else what the model was while the
// engine ran. A failure of the engine itself (the model "failed" while it was
// down) is no word about the model once the engine runs.
LoadState engine_up_state(const ModelRuntime& rt, const std::string& alias, const LoadEntry* prev) {
    LoadState start = rt.load_failures.contains(alias) ? LoadState::Failed : LoadState::Idle;
    if (prev && prev->state != LoadState::Starting && prev->state != LoadState::Failed) start = prev->state;
    const auto swap = rt.swap_states.find(alias);
    if (swap == rt.swap_states.end()) return start;
    switch (swap->second) {
    case SwapModelState::Starting: return LoadState::Loading;
    case SwapModelState::Ready: return LoadState::Loaded;
    // Stopped alone doesn't tell a failed load from a plain unload; the recorded failure does.
    case SwapModelState::Stopped: return rt.load_failures.contains(alias) ? LoadState::Failed : LoadState::Idle;
    // A model that was Loaded stays so until the engine reports it Stopped.
    case SwapModelState::Stopping: return start;
    }
    return start;
}

double unix_now_fraction() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const double secs = std::chrono::duration<double>(since).count();
    // A clock set before 1970 would give a negative time, which becomes 0.
    return secs > 0 ? secs : 0;
}

}  // namespace

// The event is taken by value so that the handlers can move strings out of it. Where a handler
// needs a name both as a key and in its result, it copies first and moves in the return; the other
// way round would store an emptied name.
ModelAction apply_model_event(ModelRuntime& rt, engines::llm::SwapEvent event) {
    return std::visit(
        Overload{
            [&](sev::ModelStates& e) -> ModelAction {
                // The event replaces the whole table, so a model it doesn't list loses its state.
                rt.swap_states.clear();
                for (auto& m : e.models) rt.swap_states.insert_or_assign(std::move(m.first), m.second);
                return {};
            },
            [&](sev::ToolSupport& e) -> ModelAction {
                rt.tools.insert_or_assign(std::move(e.model), e.function_calling);
                return {};
            },
            [&](sev::LoadFailed& e) -> ModelAction {
                // The mark is set even when the message is the same, so that the next pass gives a
                // repeated failure a new time. new_text tells the caller whether the message
                // differs from the recorded one.
                rt.fresh_failures.insert(e.model);
                auto it = rt.load_failures.find(e.model);
                const bool new_text = it == rt.load_failures.end() || it->second != e.message;
                if (new_text) rt.load_failures.insert_or_assign(e.model, e.message);
                return model_action::LoadFailed{std::move(e.model), std::move(e.message), new_text};
            },
            [&](sev::Offload& e) -> ModelAction {
                rt.offload.insert_or_assign(e.model, LayerPlacement{e.offloaded, e.total});
                if (e.offloaded < e.total) return model_action::PartlyOnCpu{std::move(e.model), e.offloaded, e.total};
                return {};
            },
            [&](sev::GpuBuildFailed& e) -> ModelAction { return model_action::RestartEngine{std::move(e.engine)}; },
            [&](sev::EngineGone&) -> ModelAction {
                // The old engine's states must not speak for the next one: a leftover Ready would
                // read as Loaded as soon as the engine is up again.
                rt.swap_states.clear();
                return {};
            },
            [&](sev::BuildStaged&) -> ModelAction { return {}; },
        },
        event);
}

bool bind_error_text(std::string_view error) {
    const std::string lower = text::lower_ascii(error);
    // These must stay in lower case, since they are compared with lowered text.
    static constexpr std::array<std::string_view, 4> kSigns{
        "another program was using port", "this model's server couldn't listen on",
        "couldn't bind http server socket", "address already in use"};
    return std::any_of(kSigns.begin(), kSigns.end(), [&](std::string_view s) { return text::contains(lower, s); });
}

std::vector<LoadInput> load_inputs(const state::DesiredState& desired,
                                   const std::vector<engines::EngineHealth>& engines) {
    const engines::EngineHealth* llm = llm_health(engines);
    std::vector<LoadInput> out;
    for (const auto& entry : desired.pipelines) {
        // Models with serving settings come first and routed ones after them. The two groups can't
        // overlap, because routing skips models that have such settings.
        if (!is_set_to_serve(entry)) continue;
        out.push_back(input_for(state::pipeline_id(entry.pipeline), state::serving_alias(entry.pipeline), llm));
    }
    for (const RoutedPipeline& routed : routed_local_pipelines(desired))
        out.push_back(input_for(state::pipeline_id(routed.pipeline->pipeline), routed.alias, llm));
    return out;
}

std::vector<std::string> update_load_states(ModelRuntime& rt, const std::vector<LoadInput>& inputs, double now) {
    // Forgets models that are no longer among the inputs, so one that comes back later starts
    // without a previous state.
    std::erase_if(rt.entries, [&](const auto& kv) {
        return std::none_of(inputs.begin(), inputs.end(), [&](const LoadInput& in) { return in.pipeline_id == kv.first; });
    });
    std::vector<std::string> changed;
    for (const LoadInput& in : inputs) {
        const auto found = rt.entries.find(in.pipeline_id);
        const std::optional<LoadEntry> prev =
            found == rt.entries.end() ? std::nullopt : std::optional<LoadEntry>(found->second);
        // While the engine is down for a model, an error means Failed and no error means Starting;
        // the event table isn't asked.
        const LoadState state = !in.engine_up ? (in.error ? LoadState::Failed : LoadState::Starting)
                                              : engine_up_state(rt, in.alias, prev ? &*prev : nullptr);
        // Erasing the mark uses it up, so one failure renews the time in one pass and not in those
        // that follow.
        const bool fresh = rt.fresh_failures.erase(in.alias) > 0;
        const bool state_changed = !prev || prev->state != state;

        // A new attempt or a success clears the old failure. The change test matters: a failure
        // that arrives while the entry is already Loading must survive until Stopped turns the
        // entry into Failed.
        if ((state == LoadState::Loading || state == LoadState::Loaded) && state_changed) rt.load_failures.erase(in.alias);
        // The layer split belongs to the previous load, so it goes when a new one is first seen
        // and can't be shown for the new load.
        if (state == LoadState::Loading && state_changed) rt.offload.erase(in.alias);
        // since still holds the moment Loading was first seen: from 100.0 to 112.5 the load took
        // 12.5 seconds. If no pass caught the model in Loading, no time is recorded. The max
        // covers a wall clock that was set back in between.
        if (state == LoadState::Loaded && prev && prev->state == LoadState::Loading) {
            rt.load_times.insert_or_assign(in.pipeline_id, std::max(0.0, now - prev->since));
            rt.load_times_changed = true;
        }

        LoadEntry next{in.alias, std::nullopt, now, state};
        // The error comes from where the state came from: the health report while the engine is
        // down for the model, the recorded load failure while it is up.
        if (state == LoadState::Failed) {
            if (!in.engine_up) next.error = in.error;
            else if (auto f = rt.load_failures.find(in.alias); f != rt.load_failures.end()) next.error = f->second;
        }
        // since marks the start of a state, so passes that find no change must carry it over; the
        // load time above would otherwise measure from the latest pass.
        if (prev && !state_changed && !fresh) next.since = prev->since;
        if (!prev || *prev != next) changed.push_back(in.pipeline_id);
        rt.entries.insert_or_assign(in.pipeline_id, std::move(next));
    }
    return changed;
}

std::set<std::string> ready_pipelines(const ModelRuntime& rt) {
    std::set<std::string> ready;
    // Idle counts as ready although the model isn't loaded, since the engine is up for it.
    for (const auto& [id, entry] : rt.entries)
        if (entry.state == LoadState::Loaded || entry.state == LoadState::Idle) ready.insert(id);
    return ready;
}

std::vector<std::string> log_model_load_states(ModelRuntime& rt, const state::DesiredState& desired,
                                               const std::vector<engines::EngineHealth>& engines) {
    const std::vector<LoadInput> inputs = load_inputs(desired, engines);
    std::vector<std::string> changed = update_load_states(rt, inputs, unix_now_fraction());
    for (const std::string& id : changed) {
        const auto it = rt.entries.find(id);
        if (it == rt.entries.end()) continue;
        LOG_DEBUG(kRuntimeTarget, "model load state", {"model", it->second.alias},
                  {"state", status::load_state_text(it->second.state)});
    }
    return changed;
}

void fill_model_runtime_status(const LoadEntry& entry, transport::ModelStatus& status) {
    status.load_state = std::string(status::load_state_text(entry.state));
    status.load_state_at = entry.since;
    // Comes before the early return so that a reused record doesn't keep an error its entry no
    // longer has.
    status.load_error.reset();
    if (!entry.error) return;
    // Redaction runs on the whole text, before the cut; cutting first could leave part of a secret
    // that is no longer recognised as one.
    std::string cleaned = text::normalise_unicode_space(shorten_profile_path(log::redact_secrets(*entry.error)));
    const std::string_view head = text::first_code_points(cleaned, kLoadErrorChars);
    // The sizes differ if something was cut: 300 code points stay as they are, while 301 become
    // the first 300 and an ellipsis.
    if (head.size() < cleaned.size()) cleaned = std::string(head) + "…";
    status.load_error = std::move(cleaned);
}

std::vector<std::pair<std::string, transport::ModelStatus>> model_runtime_records(const ModelRuntime& rt,
                                                                                  const std::vector<std::string>& ids) {
    std::vector<std::pair<std::string, transport::ModelStatus>> out;
    for (const std::string& id : ids) {
        const auto it = rt.entries.find(id);
        // An id may have lost its entry since the caller got it; it is left out rather than
        // reported empty.
        if (it == rt.entries.end()) continue;
        transport::ModelStatus status;
        fill_model_runtime_status(it->second, status);
        out.emplace_back(id, std::move(status));
    }
    return out;
}

std::string shorten_profile_path(std::string_view text) { return store::redact_profile_folder(text); }

std::optional<LayerPlacement> gpu_layers_of(const ModelRuntime& rt, const std::string& pipeline_id) {
    const auto entry = rt.entries.find(pipeline_id);
    // Offload notes are kept by alias, so the entry supplies the link from the id. A note can
    // arrive before its load is done or outlast an unload, hence the test for Loaded.
    if (entry == rt.entries.end() || entry->second.state != LoadState::Loaded) return std::nullopt;
    const auto note = rt.offload.find(entry->second.alias);
    if (note == rt.offload.end()) return std::nullopt;
    return note->second;
}

}  // namespace strell_core::daemon
