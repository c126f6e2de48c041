#pragma once
// What the agent's background jobs tell its main loop: the model downloads'
// progress and end, the end of a job someone waits for (an engine change, a
// model's removal, an update), and the engines' health whenever it changes. They travel on one bounded channel whose only receiver is the
// main loop; every sender waits for room, so the end of a download is never
// lost to a busy loop, and a send to a loop that is gone is dropped.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/engines/health.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/semaphore.hpp"
#include "core/update/result.hpp"

namespace strell_core::daemon {

namespace job_outcome {
// Bytes of one download so far; its generation tells a replaced download's
// messages from the current one's.
struct DownloadProgress {
    std::string pipeline_id;
    std::uint64_t generation = 0;
    std::uint64_t bytes_done = 0;
    std::optional<std::uint64_t> total_bytes;  // none when no length was announced
};
struct Downloaded {
    std::string pipeline_id;
    // The command that started the download.
    std::optional<std::string> command_id;
    std::uint64_t generation = 0;
};
struct DownloadFailed {
    std::string pipeline_id;
    std::string error;   // the error's text, the command's output
    std::string detail;  // Control's own detail when it gave one, else the error again
    std::optional<std::string> command_id;
    std::uint64_t generation = 0;
    bool cancelled = false;
};
// The engines have applied the state that takes the pipeline's model out of
// them; the file may go unless an engine failed to stop it.
struct ModelUnloaded {
    std::string pipeline_id;
    std::string model_file;
    std::string text;
    std::optional<std::string> command_id;
    std::optional<std::string> engine_not_stopped;  // the engines' errors
    // The removal's place in the engine worker's queue, given back when the
    // loop has dealt with this message.
    std::optional<runtime::Semaphore::Permit> permit;
};
struct JobFinished {
    std::string output;
    std::optional<std::string> command_id;
    std::optional<std::string> error;
    // The pipeline whose inference the job was to start; a removal leaves it empty.
    std::optional<std::string> pipeline_id;
};
// Every engine that runs or has models, in engine order.
struct EngineStatuses {
    std::vector<engines::EngineHealth> engines;
};
// The end of an update request: Control's UPDATE_AGENT (with its id) or a
// local UpdateApply.
struct UpdateOutcome {
    std::optional<std::string> command_id;
    update::UpdateResult result;
};
}  // namespace job_outcome

using ModelJobOutcome =
    std::variant<job_outcome::DownloadProgress, job_outcome::Downloaded, job_outcome::DownloadFailed,
                 job_outcome::ModelUnloaded, job_outcome::JobFinished, job_outcome::EngineStatuses,
                 job_outcome::UpdateOutcome>;

inline constexpr std::size_t kJobOutcomeCapacity = 64;
using JobOutcomeSender = runtime::Sender<ModelJobOutcome>;
using JobOutcomeReceiver = runtime::Receiver<ModelJobOutcome>;

}  // namespace strell_core::daemon
