// The per-model views of the status record.

#include <system_error>
#include <variant>

#include "core/daemon/status_builder.hpp"
#include "core/settings/paths.hpp"
#include "core/state/pipeline_ops.hpp"

namespace strell_core::daemon {

namespace {

enum class Kind { Language, Speech, Classifier };

// Two alternatives are tested and whatever else the variant holds counts as Classifier, so a new
// pipeline type would land there without a compile error.
Kind kind_of(const state::Pipeline& p) {
    if (std::holds_alternative<state::LanguageModel>(p)) return Kind::Language;
    if (std::holds_alternative<state::AudioTranscriber>(p)) return Kind::Speech;
    return Kind::Classifier;
}

// The result points into the map itself, so it is good only while the map lives and keeps that
// entry; null means no entry, which keeps absence apart from an empty or zero value.
template <class Map>
const typename Map::mapped_type* find_in(const Map& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

// The first engine's value for `alias` in the table `member` picks.
template <class Member>
auto first_engine_value(const std::vector<status::EngineHealth>& engines, const std::string& pipeline_id,
                        Member member)
    -> std::optional<typename std::decay_t<decltype(std::declval<status::EngineHealth>().*member)>::mapped_type> {
    for (const status::EngineHealth& e : engines)
        if (const auto* v = find_in(e.*member, pipeline_id)) return *v;
    return std::nullopt;
}

std::optional<std::uint64_t> model_file_size(const std::filesystem::path& root, const std::string& model_name) {
    // Names that are not one plain file name never become paths.
    if (!state::is_safe_model_name(model_name)) return std::nullopt;
    std::error_code ec;
    const std::filesystem::path file = paths::models_dir(root) / model_name;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    // The `ec` overload reports failure without throwing, so a file that disappears after the
    // check above gives no size instead of ending the whole status build.
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) return std::nullopt;
    return static_cast<std::uint64_t>(size);
}


}  // namespace

// Gathers one pipeline's view by looking its id up in the separate tables of `sources`. A missing
// entry is normal and leaves the matching field at its default.
status::ModelView build_model_view(const StatusSources& sources, const state::PipelineEntry& entry,
                                   const std::map<std::string, std::string>& routed,
                                   const std::filesystem::path& root) {
    const state::Pipeline& p = entry.pipeline;
    const std::string& id = state::pipeline_id(p);
    const Kind kind = kind_of(p);
    const bool serving = pipeline_serves_model(sources.desired, entry);
    const std::string* routed_alias = find_in(routed, id);
    // Speech and classifier pipelines are not active even while serving, so the load state and GPU
    // layers below are left out for them. A language model that is only a routed backup does
    // count.
    const bool active = kind == Kind::Language && (serving || routed_alias);
    const DownloadProgress* download = find_in(sources.downloads, id);
    const ModelStateEntry* state_entry = find_in(sources.model_states, id);

    status::ModelView v;
    v.pipeline_id = id;
    v.model_name = state::model_name(p);
    if (const auto* name = find_in(sources.display_names, id)) v.display_name = *name;

    // The order matters: a serving model shows its serving alias even when the policy also routes
    // to it, and the alias it was stopped under is the last resort. With none of the three, the
    // alias stays empty and the context and tools lookups are skipped.
    if (serving) v.alias = state::serving_alias(p);
    else if (routed_alias) v.alias = *routed_alias;
    else if (const auto* stopped = find_in(sources.desired.stopped, id)) v.alias = stopped->alias;

    v.installed = entry.installed;
    v.serving = serving;
    if (serving) v.port = state::serving_port(p);

    if (download) {
        // The counts are unsigned, so subtracting a larger done count would wrap to a huge number.
        // Total 100 and done 30 leave 70; total 100 and done 120 leave 0.
        const std::uint64_t left =
            download->total_bytes > download->done_bytes ? download->total_bytes - download->done_bytes : 0;
        v.progress = status::progress_view(download->pct, download->bytes_per_sec, left);
    }

    if (v.alias) {
        v.context = first_engine_value(sources.engines, id, &status::EngineHealth::contexts);
        v.context_budget = first_engine_value(sources.engines, id, &status::EngineHealth::budgets);
        // This table is keyed by alias, unlike the engine tables above, which are keyed by
        // pipeline id.
        if (const bool* tools = find_in(sources.tools, *v.alias)) v.tools = *tools;
    }

    if (const auto* lm = std::get_if<state::LanguageModel>(&p)) {
        const state::ModelSettings* settings = find_in(sources.model_settings, id);
        // The device's setting is tested first, so it hides the pipeline's own `n_ctx` when both
        // are set.
        if (settings && settings->context) v.context_source = "device";
        else if (lm->engine.n_ctx) v.context_source = "control";
        else v.context_source = "auto";
        v.settings = settings ? *settings : state::ModelSettings{};
    }

    if (entry.installed) v.size_bytes = model_file_size(root, v.model_name);

    if (active) {
        // An active model without a state entry yet reads as Starting, with no error or start
        // time.
        v.state = state_entry ? state_entry->state : status::LoadState::Starting;
        if (state_entry) {
            v.load_error = state_entry->error;
            v.state_since = state_entry->since;
            if (state_entry->state == status::LoadState::Loading) {
                if (const double* secs = find_in(sources.load_times, id)) v.load_expected_secs = *secs;
            }
        }
        if (const GpuLayers* layers = find_in(sources.gpu_layers, id)) {
            v.layers_on_gpu = layers->on_gpu;
            v.layers = layers->total;
        }
    }

    // Classifiers get no load state above, so their running flag is passed on here.
    if (kind == Kind::Classifier) v.inference = entry.running;

    // A download in progress hides the error of an earlier attempt. The retry time is one value
    // shared by every model that is waiting, not kept per model.
    if (!entry.installed && !download) {
        if (const auto* error = find_in(sources.download_errors, id)) v.download_error = *error;
        v.retry_at = sources.retry_at;
    }

    // True for a routed model even while it serves, when the alias shown is the serving one.
    v.backup = routed_alias != nullptr;
    return v;
}

std::vector<status::ModelView> build_model_views(const StatusSources& sources,
                                                 const std::map<std::string, std::string>& routed,
                                                 const std::filesystem::path& root) {
    std::vector<status::ModelView> out;
    out.reserve(sources.desired.pipelines.size());
    for (const state::PipelineEntry& e : sources.desired.pipelines)
        out.push_back(build_model_view(sources, e, routed, root));
    return out;
}

}  // namespace strell_core::daemon
