/*
 * Turns the device's current figures into sentences that explain slow or unserved models.
 * model_fit_notes gathers them in a fixed order: models partly on the CPU, speech models that
 * wait, low disk space, then engines that are down. The layer counts come from the runtime record,
 * which gives them for loaded models alone, while the likely reason is worked out from file sizes,
 * context settings and GPU totals. Nothing is kept between calls.
 */
#include "core/daemon/serving/fit_notes.hpp"

#include <system_error>

#include "core/daemon/serving/local_serving.hpp"
#include "core/engines/saturating.hpp"
#include "core/settings/paths.hpp"
#include "core/state/pipeline_ops.hpp"

namespace strell_core::daemon {

namespace {

namespace fs = std::filesystem;

std::uint64_t size_or_zero(const fs::path& path) {
    // The error_code overload keeps a missing or unreadable file from throwing. It counts as 0
    // bytes, so a model without a projector is sized by its own file.
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

// The model file and its projector beside it ("x.gguf" → "x.mmproj.gguf").
std::uint64_t model_bytes(const fs::path& root, const std::string& model_name) {
    const fs::path file = paths::models_dir(root) / model_name;
    fs::path projector = file;
    projector.replace_extension("mmproj.gguf");
    return engines::sat_add(size_or_zero(file), size_or_zero(projector));
}

bool context_set(const FitSources& sources, const state::PipelineEntry& entry) {
    const auto* lm = std::get_if<state::LanguageModel>(&entry.pipeline);
    if (!lm) return false;
    const auto settings = sources.model_settings.find(lm->pipeline_id);
    // A settings entry without a context doesn't decide the matter; the engine's own n_ctx is
    // still asked.
    if (settings != sources.model_settings.end() && settings->second.context) return true;
    return lm->engine.n_ctx.has_value();
}

std::string offload_reason(const FitSources& sources, const state::PipelineEntry& entry, std::uint64_t gpu_total,
                           const fs::path& root) {
    // Without a GPU list gpu_total stays 0 and any model file would look too big, hence the check
    // on gpus first. The order of the tests picks the reason: size outranks context.
    if (sources.gpus && model_bytes(root, state::model_name(entry.pipeline)) > gpu_total)
        return "the model is bigger than the GPU's memory";
    if (context_set(sources, entry))
        return "its context is too large to fit beside it on the GPU; a smaller one, or Auto, fits more";
    return "another app may be using GPU memory; Strell plans again once the model unloads";
}

}  // namespace

std::vector<std::pair<const state::PipelineEntry*, const state::PipelineEntry*>> speech_conflicts(
    const state::DesiredState& desired, const state::PipelineEntry& serving) {
    std::vector<std::pair<const state::PipelineEntry*, const state::PipelineEntry*>> out;
    for (const auto& entry : desired.pipelines) {
        if (!entry.installed || !std::holds_alternative<state::AudioTranscriber>(entry.pipeline)) continue;
        // The model that serves has settings too; pipeline_serves_model drops it here, so it isn't
        // paired with itself.
        if (!state::has_serving_settings(entry.pipeline) || pipeline_serves_model(desired, entry)) continue;
        // Both pointers borrow from the arguments, which must outlive the result.
        out.emplace_back(&entry, &serving);
    }
    return out;
}

std::vector<std::string> model_fit_notes(const FitSources& sources, const fs::path& root) {
    std::vector<std::string> notes;
    std::uint64_t gpu_total = 0;
    if (sources.gpus)
        for (const auto& gpu : *sources.gpus) gpu_total = engines::sat_add(gpu_total, gpu.total_bytes);

    for (const auto& entry : sources.desired.pipelines) {
        const auto layers = gpu_layers_of(sources.runtime, state::pipeline_id(entry.pipeline));
        // With 20 of 33 layers on the GPU a note is written; 33 of 33 gives none, nor does a model
        // that isn't loaded.
        if (!layers || layers->on_gpu >= layers->total) continue;
        notes.push_back(state::serving_alias(entry.pipeline) + " runs partly on the CPU, much slower (" +
                        std::to_string(layers->on_gpu) + " of " + std::to_string(layers->total) +
                        " layers on the GPU): " + offload_reason(sources, entry, gpu_total, root));
    }

    if (const state::PipelineEntry* serving = state::serving_speech_pipeline(sources.desired.pipelines)) {
        for (const auto& pair : speech_conflicts(sources.desired, *serving))
            notes.push_back(state::serving_alias(pair.first->pipeline) +
                            " isn't serving: speech-to-text serves one model at a time, and " +
                            state::serving_alias(pair.second->pipeline) + " is serving");
    }

    // The figure is in decimal megabytes and cut, not rounded: 1,999,999 free bytes read as 1 MB.
    if (sources.free_bytes && *sources.free_bytes < kLowDiskBytes)
        notes.push_back("only " + std::to_string(*sources.free_bytes / 1'000'000) + " MB free on the disk Strell uses");

    if (!sources.deploying) {
        // An engine that has no models isn't reported for being down.
        for (const auto& engine : sources.engines)
            if (!engine.running && !engine.models.empty()) notes.push_back("the " + engine.kind + " engine isn't running");
    }
    return notes;
}

}  // namespace strell_core::daemon
