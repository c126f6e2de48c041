#pragma once
// The main loop's side of its background jobs: each outcome on the job
// channel moves a deploy on or answers a command. Progress feeds the rate and,
// every 5 points, the console line and Control's deployment progress; a
// finished download marks its pipeline installed, saves the desired state,
// brings what the gateway follows in line with it (the first model of a
// device serves from here, not from the next command) and answers every
// command waiting on it; a failed or cancelled one answers them
// "failed". Outcomes of a download that a newer one of the same pipeline
// replaced answer only the command that started it. An unloaded model has its
// file removed (unless its engine didn't stop or another pipeline uses it), a
// finished engine job answers its command, an update's end answers the
// command that asked for it, and the engines' health sets the speech endpoint.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/daemon/api/job_outcome.hpp"
#include "core/daemon/deploy/commands.hpp"
#include "core/daemon/model_downloads/registry.hpp"
#include "core/runtime/watch.hpp"
#include "core/state/desired.hpp"

namespace strell_core::serve {
struct SpeechServing;
}

namespace strell_core::daemon {

using SpeechWatch = runtime::Watch<std::optional<serve::SpeechServing>>;

// What the outcomes change and reach; the main loop's own, lent for the call.
struct DeployScope {
    CommandState state;
    // The engines' health as the status shows it; EngineStatuses replace it.
    std::vector<engines::EngineHealth>& engines;
    const CommandContext& context;
    // The transcription route's endpoint; none: nobody follows it.
    const SpeechWatch* speech = nullptr;
    std::chrono::steady_clock::time_point now;
};

// An update's results as its command reports them.
inline constexpr std::string_view kAlreadyUpToDate = "already up to date";
std::string update_staged_text(std::string_view version);

// True when the pipeline has a later download than `generation`.
bool deploy_superseded(const model_downloads::DownloadRegistry& registry, const std::string& pipeline_id,
                       std::uint64_t generation);

// A Downloaded whose pipeline has left the desired state becomes a cancelled
// DownloadFailed "deploy cancelled"; everything else passes unchanged.
ModelJobOutcome normalise_job_outcome(ModelJobOutcome outcome, const state::DesiredState& desired);

// The speech model the transcription route sends to: the serving speech
// pipeline's alias and port while the speech engine runs; none otherwise.
std::optional<serve::SpeechServing> compute_speech_endpoint(const std::vector<engines::EngineHealth>& engines,
                                                            const state::DesiredState& desired);

boost::asio::awaitable<void> run_deploy(DeployScope scope, ModelJobOutcome outcome);

}  // namespace strell_core::daemon
