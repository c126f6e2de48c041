#pragma once
// Pipelines: the models Control puts on this device, each of one kind, with
// the engine settings Control asks for and, for the language model and the
// audio transcriber, the serving record that says whether and as what the
// model is served. StoppedServing keeps a pipeline's serving settings while
// its serving is switched off.
//
// Strings from Control (pipeline_id, model_name, aliases) are kept exactly as
// received; the code that turns them into paths or names judges them.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/record.hpp"

namespace strell_core::state {

struct LlmEngine {
    std::optional<std::uint32_t> n_ctx;
    std::optional<std::uint32_t> n_gpu_layers;
    friend bool operator==(const LlmEngine&, const LlmEngine&) = default;
};

struct SttEngine {
    std::optional<std::string> language;
    std::optional<std::uint32_t> n_threads;
    std::optional<std::uint32_t> beam_size;
    friend bool operator==(const SttEngine&, const SttEngine&) = default;
};

struct Serving {
    std::string alias;
    std::vector<std::string> origins;
    friend bool operator==(const Serving&, const Serving&) = default;
};

struct SttServing {
    std::string alias;
    std::vector<std::string> origins;
    std::optional<std::uint16_t> port;
    friend bool operator==(const SttServing&, const SttServing&) = default;
};

struct StoppedServing {
    std::string alias;
    std::vector<std::string> origins;
    std::optional<std::uint16_t> port;
    friend bool operator==(const StoppedServing&, const StoppedServing&) = default;
};

struct LanguageModel {
    std::string pipeline_id;
    std::string model_name;
    LlmEngine engine;
    std::optional<Serving> serving;
    friend bool operator==(const LanguageModel&, const LanguageModel&) = default;
};

struct AudioTranscriber {
    std::string pipeline_id;
    std::string model_name;
    SttEngine engine;
    std::optional<SttServing> serving;
    friend bool operator==(const AudioTranscriber&, const AudioTranscriber&) = default;
};

struct ImageClassifier {
    std::string pipeline_id;
    std::string model_name;
    friend bool operator==(const ImageClassifier&, const ImageClassifier&) = default;
};

struct AudioClassifier {
    std::string pipeline_id;
    std::string model_name;
    friend bool operator==(const AudioClassifier&, const AudioClassifier&) = default;
};

// Tagged by `kind`: language_model, audio_transcriber, image_classifier,
// audio_classifier (in this order).
using Pipeline = std::variant<LanguageModel, AudioTranscriber, ImageClassifier, AudioClassifier>;

// A pipeline as the desired state holds it, with its run-time flags. The flags
// are never written and are false after every read.
struct PipelineEntry {
    Pipeline pipeline;
    bool installed = false;  // the model file is in place
    bool running = false;    // inference is started
    friend bool operator==(const PipelineEntry&, const PipelineEntry&) = default;
};

const std::string& pipeline_id(const Pipeline& p);
const std::string& model_name(const Pipeline& p);
// The kind's JSON name, e.g. "language_model".
std::string_view pipeline_kind(const Pipeline& p);
// The serving record's alias and origins for the two served kinds that have
// one; none for classifiers and unserved pipelines.
std::optional<std::string_view> serving_record_alias(const Pipeline& p);
const std::vector<std::string>* serving_origins(const Pipeline& p);
// True for the language model and the audio transcriber with a serving record.
bool has_serving_settings(const Pipeline& p);

// The model file's name without its last extension; "..", an empty name and
// a name whose only dot leads are kept whole.
std::string model_stem(std::string_view file);
// The name the pipeline's model serves under: its serving record's alias,
// else the model file's stem.
std::string serving_alias(const Pipeline& p);

// True when `name` is exactly one plain path component: not empty, no slash,
// backslash or NUL, no drive or root, and neither "." nor "..". Model names
// from Control become file names under the models folder only when this holds.
bool is_safe_model_name(std::string_view name);

// One pipeline from JSON text, flags false.
Expected<PipelineEntry, json::ReadError> read_pipeline(std::string_view text);
// One pipeline from an in-memory value (a command's `config`).
Expected<Pipeline, json::ReadError> pipeline_from_value(const boost::json::value& value);
// Writes the pipeline into an enclosing writer: kind first, every member
// present, absent settings and no serving as null.
void write_pipeline(json::Writer& w, const Pipeline& p);

Expected<StoppedServing, json::ReadError> read_stopped_serving(std::string_view text);
// alias, origins, and port only when there is one.
void write_stopped_serving(json::Writer& w, const StoppedServing& s);

}  // namespace strell_core::state

namespace strell_core::json {

template <>
struct Record<state::LlmEngine> {
    using T = state::LlmEngine;
    static constexpr std::string_view name = "LlmEngine";
    static constexpr auto members = std::make_tuple(opt("n_ctx", &T::n_ctx).array_optional(),
                                                    opt("n_gpu_layers", &T::n_gpu_layers).array_optional());
};

template <>
struct Record<state::SttEngine> {
    using T = state::SttEngine;
    static constexpr std::string_view name = "SttEngine";
    static constexpr auto members = std::make_tuple(opt("language", &T::language).array_optional(),
                                                    opt("n_threads", &T::n_threads).array_optional(),
                                                    opt("beam_size", &T::beam_size).array_optional());
};

template <>
struct Record<state::Serving> {
    using T = state::Serving;
    static constexpr std::string_view name = "Serving";
    static constexpr auto members = std::make_tuple(req("alias", &T::alias), def("origins", &T::origins));
};

template <>
struct Record<state::SttServing> {
    using T = state::SttServing;
    static constexpr std::string_view name = "SttServing";
    static constexpr auto members = std::make_tuple(req("alias", &T::alias), def("origins", &T::origins),
                                                    opt("port", &T::port).array_optional());
};

template <>
struct Record<state::StoppedServing> {
    using T = state::StoppedServing;
    static constexpr std::string_view name = "StoppedServing";
    static constexpr auto members = std::make_tuple(req("alias", &T::alias), def("origins", &T::origins),
                                                    opt("port", &T::port).omit_none().array_optional());
};

// The kinds' names read "struct variant Pipeline::..." in length errors of
// the array form.
template <>
struct Record<state::LanguageModel> {
    using T = state::LanguageModel;
    static constexpr std::string_view name = "variant Pipeline::LanguageModel";
    static constexpr auto members =
        std::make_tuple(req("pipeline_id", &T::pipeline_id), req("model_name", &T::model_name),
                        def("engine", &T::engine), opt("serving", &T::serving).array_optional());
};

template <>
struct Record<state::AudioTranscriber> {
    using T = state::AudioTranscriber;
    static constexpr std::string_view name = "variant Pipeline::AudioTranscriber";
    static constexpr auto members =
        std::make_tuple(req("pipeline_id", &T::pipeline_id), req("model_name", &T::model_name),
                        def("engine", &T::engine), opt("serving", &T::serving).array_optional());
};

template <>
struct Record<state::ImageClassifier> {
    using T = state::ImageClassifier;
    static constexpr std::string_view name = "variant Pipeline::ImageClassifier";
    static constexpr auto members =
        std::make_tuple(req("pipeline_id", &T::pipeline_id), req("model_name", &T::model_name));
};

template <>
struct Record<state::AudioClassifier> {
    using T = state::AudioClassifier;
    static constexpr std::string_view name = "variant Pipeline::AudioClassifier";
    static constexpr auto members =
        std::make_tuple(req("pipeline_id", &T::pipeline_id), req("model_name", &T::model_name));
};

template <>
struct Tagged<state::Pipeline> {
    static constexpr std::string_view name = "Pipeline";
    static constexpr std::array<std::string_view, 4> kinds{"language_model", "audio_transcriber",
                                                           "image_classifier", "audio_classifier"};
};

// Read as a bare pipeline with both flags false; written as the pipeline.
template <>
struct Codec<state::PipelineEntry> {
    static state::PipelineEntry read(const detail::Src& s) { return {Codec<state::Pipeline>::read(s), false, false}; }
    static void write(Writer& w, const state::PipelineEntry& e) { Codec<state::Pipeline>::write(w, e.pipeline); }
};

}  // namespace strell_core::json
