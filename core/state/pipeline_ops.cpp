/*
 * Edits and queries the desired state's pipeline list by linear search on the pipeline id. A
 * pipeline's serving settings sit in its own record while it serves; unserve_pipeline moves them
 * to the `stopped` map under its id, and serve_pipeline takes them back from there. Adding or
 * removing an entry clears that id's stopped record, so old settings don't reach a new entry. The
 * editing functions check neither alias clashes nor model names, so a caller that needs those
 * rules runs check_serving_alias_free and check_model_name before it edits.
 */
#include "core/state/pipeline_ops.hpp"

#include <algorithm>
#include <type_traits>

#include "core/settings/facts.hpp"

namespace strell_core::state {

namespace {

// Looks at the settings only: a language model with a serving record counts even when it is not
// installed or not running.
bool serves_as_language_model(const PipelineEntry& e) {
    const auto* lm = std::get_if<LanguageModel>(&e.pipeline);
    return lm && lm->serving.has_value();
}

}  // namespace

// The pointer leads into the vector, so it holds only until an entry is added or removed.
PipelineEntry* find_pipeline_mut(DesiredState& desired, std::string_view id) {
    for (PipelineEntry& e : desired.pipelines)
        if (pipeline_id(e.pipeline) == id) return &e;
    return nullptr;
}

Result<const PipelineEntry*> existing_pipeline(const std::vector<PipelineEntry>& pipelines, std::string_view id) {
    for (const PipelineEntry& e : pipelines)
        if (pipeline_id(e.pipeline) == id) return &e;
    return unexpected(CoreError::invalid_command("unknown pipeline " + std::string(id)));
}

void put_pipeline(DesiredState& desired, PipelineEntry entry) {
    const std::string id = pipeline_id(entry.pipeline);
    // Left in place, the old record would give its origins to the new entry at the next
    // serve_pipeline, and its alias to lookup_model_name.
    desired.stopped.erase(id);
    if (PipelineEntry* old = find_pipeline_mut(desired, id)) *old = std::move(entry);
    else desired.pipelines.push_back(std::move(entry));
}

std::optional<PipelineEntry> remove_pipeline(DesiredState& desired, std::string_view id) {
    desired.stopped.erase(std::string(id));
    auto it = std::find_if(desired.pipelines.begin(), desired.pipelines.end(),
                           [&](const PipelineEntry& e) { return pipeline_id(e.pipeline) == id; });
    if (it == desired.pipelines.end()) return std::nullopt;
    // Moved out first, because erase shifts the later entries down over this slot.
    PipelineEntry taken = std::move(*it);
    desired.pipelines.erase(it);
    return taken;
}

void serve_pipeline(DesiredState& desired, std::string_view id, std::string alias) {
    std::optional<StoppedServing> stopped;
    if (auto it = desired.stopped.find(std::string(id)); it != desired.stopped.end()) {
        // Taken out before the entry is looked up, so the record is gone even when the id turns
        // out to be unknown.
        stopped = std::move(it->second);
        desired.stopped.erase(it);
    }
    PipelineEntry* entry = find_pipeline_mut(desired, id);
    if (!entry) return;
    std::visit(
        [&](auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, LanguageModel>) {
                Serving next{std::move(alias), {}};
                // Settings in force win over stopped ones. Renaming a model that serves as "a"
                // with origins {x} to "b" gives "b" with {x}; with neither source the origins stay
                // empty.
                if (p.serving) next.origins = p.serving->origins;
                else if (stopped) next.origins = stopped->origins;
                p.serving = std::move(next);
            } else if constexpr (std::is_same_v<P, AudioTranscriber>) {
                SttServing next{std::move(alias), {}, std::nullopt};
                if (p.serving) {
                    next.origins = p.serving->origins;
                    next.port = p.serving->port;
                } else if (stopped) {
                    next.origins = stopped->origins;
                    next.port = stopped->port;
                }
                p.serving = std::move(next);
            }
        },
        entry->pipeline);
}

void unserve_pipeline(DesiredState& desired, std::string_view id) {
    PipelineEntry* entry = find_pipeline_mut(desired, id);
    if (!entry) return;
    std::optional<StoppedServing> kept = std::visit(
        [](auto& p) -> std::optional<StoppedServing> {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, LanguageModel> || std::is_same_v<P, AudioTranscriber>) {
                if (!p.serving) return std::nullopt;
                // The strings are moved out of the record, so the reset below must follow, and the
                // port has to be read before it.
                StoppedServing s{std::move(p.serving->alias), std::move(p.serving->origins), std::nullopt};
                if constexpr (std::is_same_v<P, AudioTranscriber>) s.port = p.serving->port;
                p.serving.reset();
                return s;
            } else {
                return std::nullopt;
            }
        },
        entry->pipeline);
    // A second call finds no serving settings and gets nothing here, so the record kept by the
    // first call stays as it was.
    if (kept) desired.stopped.insert_or_assign(std::string(id), std::move(*kept));
}

std::string lookup_model_name(const DesiredState& desired, const PipelineEntry& entry) {
    const Pipeline& p = entry.pipeline;
    const bool servable = std::holds_alternative<LanguageModel>(p) || std::holds_alternative<AudioTranscriber>(p);
    // Classifiers skip the stopped map and go straight to serving_alias.
    if (servable && !has_serving_settings(p))
        if (auto it = desired.stopped.find(pipeline_id(p)); it != desired.stopped.end()) return it->second.alias;
    return serving_alias(p);
}

std::optional<std::uint16_t> serving_port(const Pipeline& p) {
    if (const auto* stt = std::get_if<AudioTranscriber>(&p); stt && stt->serving)
        return facts::speech_port(stt->serving->port);
    if (const auto* lm = std::get_if<LanguageModel>(&p); lm && lm->serving)
        return facts::serve_port();
    return std::nullopt;
}

const PipelineEntry* serving_speech_pipeline(const std::vector<PipelineEntry>& pipelines) {
    const PipelineEntry* best = nullptr;
    for (const PipelineEntry& e : pipelines) {
        const auto* stt = std::get_if<AudioTranscriber>(&e.pipeline);
        if (!e.installed || !stt || !stt->serving) continue;
        // std::string compares as unsigned bytes, a prefix first.
        if (!best || stt->pipeline_id < pipeline_id(best->pipeline)) best = &e;
    }
    return best;
}

std::optional<std::string> serving_speech_pipeline_id(const DesiredState& desired) {
    const PipelineEntry* e = serving_speech_pipeline(desired.pipelines);
    if (!e) return std::nullopt;
    return pipeline_id(e->pipeline);
}

std::optional<std::string> alias_owner(const std::vector<PipelineEntry>& pipelines, std::string_view id,
                                       std::string_view alias) {
    for (const PipelineEntry& e : pipelines) {
        // Skipping the pipeline's own id lets it be served again under the alias it already has.
        // An alias held only by a speech model or in a stopped record counts as free.
        if (pipeline_id(e.pipeline) == id || !serves_as_language_model(e)) continue;
        if (serving_alias(e.pipeline) == alias) return pipeline_id(e.pipeline);
    }
    return std::nullopt;
}

Result<void> check_serving_alias_free(const std::vector<PipelineEntry>& pipelines, const Pipeline& candidate) {
    const auto* lm = std::get_if<LanguageModel>(&candidate);
    if (!lm || !lm->serving) return {};
    // Compared by the resulting name, the same way alias_owner names the other entries.
    const std::string alias = serving_alias(candidate);
    if (auto owner = alias_owner(pipelines, lm->pipeline_id, alias))
        return unexpected(CoreError::invalid_command("serving alias '" + alias +
                                                     "' is already served by language-model pipeline " + *owner));
    return {};
}

Result<void> check_model_name(std::string_view name) {
    if (is_safe_model_name(name)) return {};
    return unexpected(CoreError::invalid_command("unsafe model_name: " + std::string(name)));
}

}  // namespace strell_core::state
