#pragma once
// The status view's plain sentences on why a served model is slow or not
// served: a language model that ran partly on the CPU (and the likely
// reason), a speech model waiting for the one that serves, a nearly full
// disk, an engine that should run and doesn't. Only reads; reads the models
// folder for file sizes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/daemon/serving/model_runtime.hpp"
#include "core/engines/gpu.hpp"
#include "core/engines/health.hpp"
#include "core/state/desired.hpp"
#include "core/state/model_settings.hpp"

namespace strell_core::daemon {

// Below this free space on the data disk the status warns.
inline constexpr std::uint64_t kLowDiskBytes = 524'288'000;

struct FitSources {
    const state::DesiredState& desired;
    const state::ModelSettingsMap& model_settings;
    const ModelRuntime& runtime;
    engines::gpu::GpuList gpus;
    std::optional<std::uint64_t> free_bytes;
    bool deploying = false;
    const std::vector<engines::EngineHealth>& engines;
};

std::vector<std::string> model_fit_notes(const FitSources& sources, const std::filesystem::path& root);

// The speech pipelines set to serve that wait for `serving`, each paired
// with it.
std::vector<std::pair<const state::PipelineEntry*, const state::PipelineEntry*>> speech_conflicts(
    const state::DesiredState& desired, const state::PipelineEntry& serving);

}  // namespace strell_core::daemon
