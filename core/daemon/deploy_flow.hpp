#pragma once
// The main loop's side of the model downloads: each outcome on the job
// channel updates the download bookkeeping. Progress feeds the rate and,
// every 5 points, the console line; a finished download marks its pipeline
// installed and saves the desired state; a failed one keeps its detail for
// the status. Outcomes of a download that a newer one of the same pipeline
// replaced change nothing.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/daemon/api/job_outcome.hpp"
#include "core/daemon/model_downloads/registry.hpp"
#include "core/state/desired.hpp"

namespace strell_core::daemon {

// What the outcomes change; the main loop's own, lent for the call.
struct DeployScope {
    state::DesiredState& desired;
    model_downloads::DownloadRegistry& registry;
    // The engines' health as the status shows it; EngineStatuses replace it.
    std::vector<engines::EngineHealth>& engines;
    const std::filesystem::path& root;
    std::chrono::steady_clock::time_point now;
};

// True when the pipeline has a later download than `generation`.
bool deploy_superseded(const model_downloads::DownloadRegistry& registry, const std::string& pipeline_id,
                       std::uint64_t generation);

// A Downloaded whose pipeline has left the desired state becomes a cancelled
// DownloadFailed "deploy cancelled"; everything else passes unchanged.
ModelJobOutcome normalise_job_outcome(ModelJobOutcome outcome, const state::DesiredState& desired);

void run_deploy(DeployScope scope, ModelJobOutcome outcome);

}  // namespace strell_core::daemon
