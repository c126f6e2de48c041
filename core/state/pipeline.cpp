/*
 * Answers questions about a Pipeline without the caller knowing which alternative it holds, and
 * passes reading and writing on to the JSON layer. The id and model name are in every alternative
 * and come through std::visit; a serving record is looked for in LanguageModel and
 * AudioTranscriber only.
 */
#include "core/state/pipeline.hpp"

namespace strell_core::state {

// The reference points into p, so it must not outlive it or a change of its alternative.
const std::string& pipeline_id(const Pipeline& p) {
    return std::visit([](const auto& k) -> const std::string& { return k.pipeline_id; }, p);
}

const std::string& model_name(const Pipeline& p) {
    return std::visit([](const auto& k) -> const std::string& { return k.model_name; }, p);
}

// Relies on the kinds table having the order of the variant's alternatives.
std::string_view pipeline_kind(const Pipeline& p) { return json::Tagged<Pipeline>::kinds[p.index()]; }

std::optional<std::string_view> serving_record_alias(const Pipeline& p) {
    if (const auto* lm = std::get_if<LanguageModel>(&p); lm && lm->serving) return lm->serving->alias;
    if (const auto* at = std::get_if<AudioTranscriber>(&p); at && at->serving) return at->serving->alias;
    return std::nullopt;
}

const std::vector<std::string>* serving_origins(const Pipeline& p) {
    if (const auto* lm = std::get_if<LanguageModel>(&p); lm && lm->serving) return &lm->serving->origins;
    if (const auto* at = std::get_if<AudioTranscriber>(&p); at && at->serving) return &at->serving->origins;
    return nullptr;
}

// An empty alias still counts, because the test is whether the record exists.
bool has_serving_settings(const Pipeline& p) { return serving_record_alias(p).has_value(); }

// Cuts at the last dot only: "a.b.gguf" gives "a.b". A leading dot starts no extension, so ".gguf"
// stays whole, and ".." is handled first because its last dot is at index 1 and would leave ".".
std::string model_stem(std::string_view file) {
    if (file.empty() || file == "..") return std::string(file);
    std::size_t dot = file.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string(file);
    return std::string(file.substr(0, dot));
}

std::string serving_alias(const Pipeline& p) {
    if (auto alias = serving_record_alias(p)) return std::string(*alias);
    return model_stem(model_name(p));
}

// Accepts a name only if it is a single path component, with both slash styles refused on every
// platform. A NUL is refused because C file calls would end the name there. "C:x" fails the drive
// test, "7:x" passes.
bool is_safe_model_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0') return false;
    // A drive ("C:") makes the name a path of its own on the systems that have drives.
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return false;
    return true;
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
