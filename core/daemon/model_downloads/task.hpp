#pragma once
// One model download: under the file's lock, a model already whole on disk
// is reused; otherwise Control's API is asked for the file on the device's
// behalf and the answer streamed into the models folder, then its size noted.
// Progress goes to the main loop as DownloadProgress, thinned at the source;
// the end as exactly one Downloaded or DownloadFailed after all of them.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/control/client.hpp"
#include "core/daemon/api/job_outcome.hpp"
#include "core/http/download.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/cancellation.hpp"

namespace strell_core::daemon::model_downloads {

struct ModelFileLock;

struct DownloadTaskSettings {
    // The whole request, body included: a large model on a slow line takes
    // hours, so Control's usual limit would cut it.
    std::chrono::milliseconds request_limit{86'400'000};
    download::DownloadSettings transfer;
};

// The room of a download's own progress channel: a full one skips an offer
// rather than slowing the transfer.
inline constexpr std::size_t kProgressRoom = 16;

struct DownloadJob {
    std::filesystem::path path;  // <root>/models/<model name>
    std::string model_name;
    std::string pipeline_id;
    std::optional<std::string> waiter;  // the command that started it
    std::shared_ptr<ModelFileLock> lock;
    runtime::CancellationToken cancel;
    JobOutcomeSender events;
    control::SharedControlClient control;
    std::uint64_t generation = 0;
    runtime::BlockingPool* pool = nullptr;
    DownloadTaskSettings settings;
};

// "{base}/models/{model name}/download/{device id}/agent", both segments
// percent-encoded; NotOnboarded without an identity.
Result<std::string> model_download_url(const control::ControlClient& client, const std::string& model_name);

// The task's body; it reports everything it has to say as outcomes.
boost::asio::awaitable<void> download_model(DownloadJob job);

// Passes each progress message on as DownloadProgress until the channel
// closes; a loop that is gone loses them.
boost::asio::awaitable<void> forward_download_progress(std::string pipeline_id,
                                                       runtime::Receiver<download::TransferProgress> progress,
                                                       JobOutcomeSender events, std::uint64_t generation);

// The failure outcome of a download that ended with `error`.
job_outcome::DownloadFailed download_failed(const DownloadJob& job, const CoreError& error);

}  // namespace strell_core::daemon::model_downloads
