/*
 * Keeps the record of running downloads and carries out model removals, with both sides taking
 * turns on one lock per file path. Starting a download raises that lock's count and spawns a task
 * on its own strand; a removal carries the count from when it was decided and leaves the files
 * alone if the count has moved by the time it holds the lock. The registry's maps have no lock, so
 * calls that change them must not overlap. Download tasks leave the registry untouched and report
 * through the store's sender, tagged with a generation. The console progress functions stand apart
 * and share one flag, changed under the stdout lock.
 */
#include "core/daemon/model_downloads/registry.hpp"

#include <boost/asio/strand.hpp>

#include <unistd.h>

#include <cstdio>

#include "core/base/text.hpp"
#include "core/engines/gguf.hpp"
#include "core/log/log.hpp"
#include "core/settings/paths.hpp"
#include "core/runtime/pool_executor.hpp"
#include "core/runtime/spawn.hpp"
#include "core/state/pipeline.hpp"

namespace strell_core::daemon::model_downloads {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRegistryTarget = kModelDownloadsTarget;

// The console's progress line is open: the next line must start anew.
std::atomic<bool> g_progress_line_open{false};

bool not_found(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

// The task of a download whose model name can't be a file name: it touches
// neither lock nor disk and ends at once.
asio::awaitable<void> refuse_download(DownloadJob job) {
    ModelJobOutcome outcome(download_failed(job, unsafe_model_name(job.model_name)));
    (void)co_await job.events.send(std::move(outcome));
}

}  // namespace

ModelStore::ModelStore(fs::path root, JobOutcomeSender events) : root_(std::move(root)), events_(std::move(events)) {}

std::shared_ptr<ModelFileLock> ModelStore::lock_for(const fs::path& path) {
    std::lock_guard lk(mu_);
    // A new path gets an empty pointer here, filled before mu_ is released, so two threads asking
    // at once for the same path end up with the same lock.
    std::shared_ptr<ModelFileLock>& slot = file_locks_[path];
    if (!slot) slot = std::make_shared<ModelFileLock>();
    return slot;
}

std::shared_ptr<ModelFileLock> model_file_lock(ModelStore& store, const fs::path& path) { return store.lock_for(path); }

CoreError unsafe_model_name(const std::string& model_name) {
    return CoreError::other("unsafe model_name: " + model_name);
}

Result<ModelFile> model_file(ModelStore& store, const std::string& model_name) {
    // Must come before the join: `/` with an absolute right-hand path drops the left one, and ".."
    // would climb out of the models folder.
    if (!state::is_safe_model_name(model_name)) return unexpected(unsafe_model_name(model_name));
    ModelFile file;
    file.path = paths::models_dir(store.root()) / model_name;
    file.lock = model_file_lock(store, file.path);
    // If this reads 2 and the removal job later finds 3 under the lock, a download has started in
    // between and its file must stay.
    file.downloads_seen = file.lock->downloads.load(std::memory_order_acquire);
    return file;
}

void start_or_join_download(DownloadRegistry& registry, const DownloadContext& launch, const std::string& pipeline_id,
                            const std::string& model_name, std::optional<std::string> waiter) {
    auto running = registry.downloads.find(pipeline_id);
    if (running != registry.downloads.end() && running->second.model_name == model_name) {
        // Joining keeps the entry's generation and token; a request without a waiter changes
        // nothing.
        if (waiter) running->second.waiters.push_back(std::move(*waiter));
        return;
    }

    const std::uint64_t generation = launch.store->next_generation();
    const runtime::CancellationToken token;
    // Copied first, because `waiter` is moved into the job below and the entry needs the id as
    // well.
    std::optional<std::string> starter = waiter;
    const bool safe = state::is_safe_model_name(model_name);
    // An unsafe name is never joined to a path; its job carries an empty path and a null lock, so
    // it may only go to refuse_download.
    const fs::path path = safe ? paths::models_dir(launch.store->root()) / model_name : fs::path();
    DownloadJob job{.path = path,
                    .model_name = model_name,
                    .pipeline_id = pipeline_id,
                    .waiter = std::move(waiter),
                    .lock = safe ? model_file_lock(*launch.store, path) : nullptr,
                    .cancel = token,
                    .events = launch.store->events(),
                    .control = launch.control,
                    .generation = generation,
                    .pool = launch.pool,
                    .settings = launch.settings};
    // Each download on a strand of its own: its races are cancelled from
    // the thread they run on.
    auto strand = runtime::own_strand(launch.executor);
    if (safe) {
        // Counted before the task exists, so a removal decided earlier sees it
        // even when it gets the lock first.
        job.lock->downloads.fetch_add(1, std::memory_order_acq_rel);
        runtime::spawn(strand, "model download", download_model(std::move(job)));
    } else {
        runtime::spawn(strand, "model download", refuse_download(std::move(job)));
    }

    DownloadEntry entry{model_name, {}, token, generation, std::move(starter)};
    // When a pipeline goes from generation 4 to 5, whatever task 4 still sends carries a 4 and can
    // be told from the current download's events.
    registry.download_generations[pipeline_id] = generation;
    // `running` still points at the replaced entry, so its waiters must be taken before
    // insert_or_assign overwrites it. Its starter isn't taken over: that id travels with the old
    // task, whose own outcome answers it.
    if (running != registry.downloads.end()) {
        running->second.cancel.cancel();
        entry.waiters = std::move(running->second.waiters);
    }
    registry.downloads.insert_or_assign(pipeline_id, std::move(entry));
    // The previous attempt's error and progress must not show against the new download.
    registry.download_errors.erase(pipeline_id);
    registry.download_progress[pipeline_id] = DownloadProgress{};
}

std::optional<std::string> remove_model_files(const fs::path& path) {
    std::error_code ec;
    const fs::file_status own = fs::symlink_status(path, ec);
    // symlink_status doesn't follow links, so a link to a model folder counts as a file and only
    // the link goes. A directory without the config falls to fs::remove, which deletes it only
    // when empty.
    const bool folder_model = !ec && fs::is_directory(own) && engines::gguf::has_hf_config(path);
    ec.clear();
    if (folder_model) fs::remove_all(path, ec);
    else fs::remove(path, ec);
    // A model already gone counts as removed, and the clean-up of its note and projector still
    // runs.
    if (ec && !not_found(ec)) return ec.message();

    std::error_code ignored;
    fs::remove(paths::size_note_path(path), ignored);

    // The projector that belongs to this model alone; another model's stays.
    const fs::path projector = engines::gguf::projector_path(path);
    std::error_code pec;
    fs::remove(projector, pec);
    if (pec && !not_found(pec))
        LOG_WARN(kRegistryTarget, "projector not removed", log::Field::raw("path", projector.string()),
                 {"error", pec.message()});
    return std::nullopt;
}

asio::awaitable<void> model_removal_job(std::string output, std::optional<std::string> command_id, ModelFile file,
                                        JobOutcomeSender events, std::optional<runtime::Semaphore::Permit> permit,
                                        runtime::BlockingPool* pool) {
    std::optional<std::string> error;
    {
        // Held only to the end of this block, so the file's lock is free again before JobFinished
        // goes out.
        runtime::Semaphore::Permit held = co_await file.lock->lock.acquire();
        // A changed count skips the removal without an error: `error` stays empty and the job
        // finishes like a successful one.
        if (file.lock->downloads.load(std::memory_order_acquire) == file.downloads_seen) {
            const fs::path path = file.path;
            auto remove = [path] { return remove_model_files(path); };
            try {
                std::optional<std::string> failed = co_await pool->run(std::move(remove));
                error = std::move(failed);
            } catch (const std::exception& e) {
                error = e.what();
            }
        }
    }
    job_outcome::JobFinished finished{std::move(output), std::move(command_id), std::move(error), std::nullopt};
    ModelJobOutcome outcome(std::move(finished));
    (void)co_await events.send(std::move(outcome));
    permit.reset();
}

void print_download_progress(const std::string& name, std::uint8_t percent) {
    // The name comes from Control: shown, it moves no cursor and sets no colour.
    const std::string model_name = text::visible_text(name);
    if (::isatty(STDOUT_FILENO) != 1) {
        // No state is kept between calls, so a caller that passes 50 twice gets two log lines.
        if (percent % 25 == 0)
            LOG_INFO(kRegistryTarget, "downloading " + model_name + ": " + std::to_string(percent) + "%");
        return;
    }
    // The carriage return goes back to the line's start, and the closing erase code clears what a
    // longer earlier text left behind.
    std::string line = "\r\x1b[32m INFO\x1b[0m \x1b[2mstrell_core::daemon\x1b[0m\x1b[2m:\x1b[0m downloading ";
    line.append(model_name).append(": ").append(std::to_string(percent)).append("%\x1b[K");
    if (percent >= 100) line.push_back('\n');
    // The console logger writes under the same lock, so lines never interleave.
    flockfile(stdout);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    // Set before the stdout lock is released, so the flag matches what is on screen: at 100 the
    // newline is already written and nothing is left open.
    g_progress_line_open.store(percent < 100, std::memory_order_release);
    funlockfile(stdout);
}

void finish_progress_line() {
    flockfile(stdout);
    // The exchange clears the flag as it reads it, so a second call in a row prints nothing.
    if (g_progress_line_open.exchange(false, std::memory_order_acq_rel)) {
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    funlockfile(stdout);
}

}  // namespace strell_core::daemon::model_downloads
