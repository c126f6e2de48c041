#include "core/state/pipeline.hpp"

namespace strell_core::state {

const std::string& pipeline_id(const Pipeline& p) {
    return std::visit([](const auto& k) -> const std::string& { return k.pipeline_id; }, p);
}

const std::string& model_name(const Pipeline& p) {
    return std::visit([](const auto& k) -> const std::string& { return k.model_name; }, p);
}

std::string_view pipeline_kind(const Pipeline& p) { return json::Tagged<Pipeline>::kinds[p.index()]; }

std::optional<std::string_view> serving_alias(const Pipeline& p) {
    if (const auto* lm = std::get_if<LanguageModel>(&p); lm && lm->serving) return lm->serving->alias;
    if (const auto* at = std::get_if<AudioTranscriber>(&p); at && at->serving) return at->serving->alias;
    return std::nullopt;
}

const std::vector<std::string>* serving_origins(const Pipeline& p) {
    if (const auto* lm = std::get_if<LanguageModel>(&p); lm && lm->serving) return &lm->serving->origins;
    if (const auto* at = std::get_if<AudioTranscriber>(&p); at && at->serving) return &at->serving->origins;
    return nullptr;
}

Expected<PipelineEntry, json::ReadError> read_pipeline(std::string_view text) {
    return json::read_text<PipelineEntry>(text);
}

Expected<Pipeline, json::ReadError> pipeline_from_value(const boost::json::value& value) {
    return json::read_value<Pipeline>(value);
}

void write_pipeline(json::Writer& w, const Pipeline& p) { json::write(w, p); }

Expected<StoppedServing, json::ReadError> read_stopped_serving(std::string_view text) {
    return json::read_text<StoppedServing>(text);
}

void write_stopped_serving(json::Writer& w, const StoppedServing& s) { json::write(w, s); }

}  // namespace strell_core::state
