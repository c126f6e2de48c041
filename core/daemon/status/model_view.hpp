#pragma once
// One deployed model as the status record shows it (ModelView): whether its
// file is here, whether and where it serves, its download's progress, the
// context the engine planned for it, its local settings, and where the
// language-model engine stands with it (LoadState).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/daemon/status/debug.hpp"
#include "core/json/record.hpp"
#include "core/state/model_settings.hpp"

namespace strell_core::daemon::status {

using state::ModelSettings;

enum class LoadState : std::uint8_t { Starting, Loading, Loaded, Idle, Failed };

// "starting", "loading", ... and back.
std::string_view load_state_text(LoadState state);
std::optional<LoadState> load_state_from_text(std::string_view text);

struct ProgressView {
    std::string stage;  // "downloading"
    std::uint8_t pct = 0;
    std::optional<std::uint64_t> bytes_per_sec;
    std::optional<std::uint64_t> eta_secs;
    friend bool operator==(const ProgressView&, const ProgressView&) = default;
};

// The rate is shown to the nearest kRateShownStep bytes per second (halves
// away from zero); the time left rounds up to a multiple of kEtaShownStep
// seconds. Neither is shown while the rate is below 1 byte per second, nor
// the time left when nothing remains.
inline constexpr double kRateShownStep = 100'000;
inline constexpr std::uint64_t kEtaShownStep = 5;
inline constexpr std::string_view kDownloadingStage = "downloading";

ProgressView progress_view(std::uint8_t pct, double bytes_per_sec, std::uint64_t bytes_left);

struct ModelView {
    std::string pipeline_id;
    std::string model_name;
    std::optional<std::string> display_name;
    std::optional<std::string> alias;
    bool installed = false;
    bool serving = false;
    std::optional<std::uint16_t> port;
    std::optional<ProgressView> progress;
    std::optional<std::uint32_t> context;
    std::optional<std::string> context_source;  // "device", "control" or "auto"
    std::optional<std::uint64_t> context_budget;
    std::optional<ModelSettings> settings;
    std::optional<std::uint64_t> size_bytes;
    std::optional<LoadState> state;
    std::optional<std::string> load_error;
    std::optional<double> state_since;  // seconds since 1970, with a fraction
    std::optional<double> load_expected_secs;
    std::optional<std::uint32_t> layers_on_gpu;
    std::optional<std::uint32_t> layers;
    std::optional<bool> inference;
    std::optional<std::string> download_error;
    std::optional<std::uint64_t> retry_at;  // whole seconds since 1970
    std::optional<bool> tools;
    bool backup = false;
    friend bool operator==(const ModelView&, const ModelView&) = default;
};

}  // namespace strell_core::daemon::status

namespace strell_core::json {

template <>
struct Names<daemon::status::LoadState> {
    static constexpr std::string_view name = "LoadState";
    static constexpr std::array<std::string_view, 5> names{"starting", "loading", "loaded", "idle", "failed"};
};

// Read from its text, or from the object form {"loading": null}.
template <>
struct Codec<daemon::status::LoadState> {
    static daemon::status::LoadState read(const detail::Src& s);
    static void write(Writer& w, daemon::status::LoadState v);
};

template <>
struct Record<daemon::status::ProgressView> {
    using T = daemon::status::ProgressView;
    static constexpr std::string_view name = "ProgressView";
    static constexpr auto members =
        std::make_tuple(req("stage", &T::stage), req("pct", &T::pct),
                        opt("bytes_per_sec", &T::bytes_per_sec).omit_none().array_optional(),
                        opt("eta_secs", &T::eta_secs).omit_none().array_optional());
};

// In the array form the first six values must be there (display_name and
// alias may be null); the rest may be left off at the end.
template <>
struct Record<daemon::status::ModelView> {
    using T = daemon::status::ModelView;
    static constexpr std::string_view name = "ModelView";
    static constexpr auto members = std::make_tuple(
        req("pipeline_id", &T::pipeline_id), req("model_name", &T::model_name),
        opt("display_name", &T::display_name).omit_none().array_optional(),
        opt("alias", &T::alias).array_optional(), req("installed", &T::installed), req("serving", &T::serving),
        opt("port", &T::port).array_optional(), opt("progress", &T::progress).array_optional(),
        opt("context", &T::context).omit_none().array_optional(),
        opt("context_source", &T::context_source).omit_none().array_optional(),
        opt("context_budget", &T::context_budget).omit_none().array_optional(),
        opt("settings", &T::settings).omit_none().array_optional(),
        opt("size_bytes", &T::size_bytes).omit_none().array_optional(),
        opt("state", &T::state).omit_none().array_optional(),
        opt("load_error", &T::load_error).omit_none().array_optional(),
        opt("state_since", &T::state_since).omit_none().array_optional(),
        opt("load_expected_secs", &T::load_expected_secs).omit_none().array_optional(),
        opt("layers_on_gpu", &T::layers_on_gpu).omit_none().array_optional(),
        opt("layers", &T::layers).omit_none().array_optional(),
        opt("inference", &T::inference).array_optional(),
        opt("download_error", &T::download_error).omit_none().array_optional(),
        opt("retry_at", &T::retry_at).omit_none().array_optional(),
        opt("tools", &T::tools).omit_none().array_optional(), def("backup", &T::backup).omit_false());
};

}  // namespace strell_core::json
