#pragma once
// The bookkeeping around the model files in the models folder: a lock per
// file, so that downloads and removals of one file take turns; the agent's
// registry of running downloads, at most one per pipeline, joined by a later
// request for the same model and replaced by a request for another; the
// generation that tells a replaced download's events from the current one's;
// and the removal job.
//
//   auto store = std::make_shared<ModelStore>(root, outcome_sender);
//   DownloadContext launch{executor, store, control_client, &pool, settings};
//   start_or_join_download(registry, launch, "chat", "chat.gguf", command_id);
//   ... the task's DownloadProgress, then Downloaded or DownloadFailed, arrive
//   on the outcome channel for the main loop ...

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/control/client.hpp"
#include "core/daemon/model_downloads/progress.hpp"
#include "core/daemon/api/job_outcome.hpp"
#include "core/daemon/model_downloads/task.hpp"
#include "core/base/error.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/semaphore.hpp"

namespace strell_core::daemon::model_downloads {

inline constexpr std::string_view kModelDownloadsTarget = "strell_core::daemon::model_downloads";

// One model path's turn-taking: one holder at a time, waiters served in the
// order they came. `downloads` counts the downloads ever started for the
// path, so a removal decided earlier can tell that one started since.
struct ModelFileLock {
    runtime::Semaphore lock{1};
    std::atomic<std::uint64_t> downloads{0};
};

// The agent's model files: made once at start-up and shared.
class ModelStore {
public:
    ModelStore(std::filesystem::path root, JobOutcomeSender events);

    const std::filesystem::path& root() const { return root_; }
    const JobOutcomeSender& events() const { return events_; }

    // The path's lock, made free with a count of 0 on first use and kept for
    // the life of the store. Paths are compared component by component.
    std::shared_ptr<ModelFileLock> lock_for(const std::filesystem::path& path);

    // 1 for the store's first download, then one more each time; never reused.
    std::uint64_t next_generation() { return generation_.fetch_add(1, std::memory_order_relaxed) + 1; }

private:
    std::filesystem::path root_;
    JobOutcomeSender events_;
    std::mutex mu_;  // held only to look up or insert
    std::map<std::filesystem::path, std::shared_ptr<ModelFileLock>> file_locks_;
    std::atomic<std::uint64_t> generation_{0};
};

std::shared_ptr<ModelFileLock> model_file_lock(ModelStore& store, const std::filesystem::path& path);

// A model's file as a removal was decided on it.
struct ModelFile {
    std::filesystem::path path;
    std::shared_ptr<ModelFileLock> lock;
    std::uint64_t downloads_seen = 0;  // the lock's count at the lookup
};

// "<root>/models/<model name>" with its lock and count. The name becomes a
// path, so only one plain path component is taken: any other fails with
// "unsafe model_name: {}".
Result<ModelFile> model_file(ModelStore& store, const std::string& model_name);

// "unsafe model_name: {name}".
CoreError unsafe_model_name(const std::string& model_name);

// One running download of a pipeline.
struct DownloadEntry {
    std::string model_name;
    // Commands that joined it, in order; the one that started it travels
    // with the task instead.
    std::vector<std::string> waiters;
    runtime::CancellationToken cancel;
    std::uint64_t generation = 0;
    // The command that started it, also travelling with the task.
    std::optional<std::string> starter = std::nullopt;
};

// The agent's download bookkeeping, by pipeline id; the main loop's alone.
struct DownloadRegistry {
    std::map<std::string, DownloadEntry> downloads;
    // The generation of each pipeline's latest download.
    std::map<std::string, std::uint64_t> download_generations;
    std::map<std::string, DownloadProgress> download_progress;
    // The detail of each pipeline's last failed download.
    std::map<std::string, std::string> download_errors;
    // Downloads dropped with the device they were for: their commands are
    // answered already, so what their tasks still report changes nothing.
    std::set<std::uint64_t> abandoned;
};

// What starting a download needs besides the registry.
struct DownloadContext {
    boost::asio::any_io_executor executor;
    std::shared_ptr<ModelStore> store;
    control::SharedControlClient control;  // none: not onboarded
    runtime::BlockingPool* pool = nullptr;
    DownloadTaskSettings settings;
};

// Joins the pipeline's running download of the same model (adding the
// waiter), or starts one with a new generation, replacing and cancelling a
// download of another model and taking over its waiters. Never waits: the
// task reports on the outcome channel. An unsafe model name starts no
// transfer; its task ends at once with DownloadFailed "unsafe model_name: {}".
void start_or_join_download(DownloadRegistry& registry, const DownloadContext& launch, const std::string& pipeline_id,
                            const std::string& model_name, std::optional<std::string> waiter);

// Removes the model at `path`: a real folder holding config.json with all it
// holds, anything else (a symbolic link included) as a file; then its size
// note and its own projector "<stem>.mmproj.gguf". Only a failure to remove
// the model itself (not-found aside) is returned, as its text.
std::optional<std::string> remove_model_files(const std::filesystem::path& path);

// Under the file's lock: removes the model's files unless a download of the
// same file started since the removal was decided; then JobFinished with
// `output`, `command_id` and the removal's error. The permit, the caller's,
// is given back at the end.
boost::asio::awaitable<void> model_removal_job(std::string output, std::optional<std::string> command_id,
                                               ModelFile file, JobOutcomeSender events,
                                               std::optional<runtime::Semaphore::Permit> permit,
                                               runtime::BlockingPool* pool);

// The download's line on a terminal, rewritten in place and ended at 100;
// without a terminal, a log line at 0, 25, 50, 75 and 100. The name, which
// comes from Control, goes out with its control characters escaped.
void print_download_progress(const std::string& model_name, std::uint8_t percent);
// Ends an open progress line, so the next log line starts on its own.
void finish_progress_line();

}  // namespace strell_core::daemon::model_downloads
