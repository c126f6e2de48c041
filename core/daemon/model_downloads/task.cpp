/*
 * Carries one download from waiting for the file's lock to its single closing outcome.
 * download_model checks the disk on the blocking pool, then lets fetch send the request and stream
 * the answer to the job's path while a second coroutine passes progress on. Dropping the progress
 * sender ends that coroutine, and the download waits for its end before reporting, which keeps
 * progress ahead of the result. The lock is held through check, transfer and size note, and given
 * back before the result is sent.
 */
#include "core/daemon/model_downloads/task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/daemon/model_downloads/registry.hpp"
#include "core/daemon/model_downloads/on_disk.hpp"
#include "core/log/log.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/spawn.hpp"
#include "core/runtime/unless_cancelled.hpp"

namespace strell_core::daemon::model_downloads {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTaskTarget = kModelDownloadsTarget;

// What the check found at the model's path. `present` without `whole` means something is there
// that can't be used as the model.
struct OnDisk {
    bool whole = false;
    bool present = false;
};

// Runs the forwarder and tells the download when it has ended, whether or
// not it ended well.
asio::awaitable<void> forward_then_tell(std::string pipeline_id, runtime::Receiver<download::TransferProgress> rx,
                                        JobOutcomeSender events, std::uint64_t generation,
                                        runtime::OneShotSender<bool> ended) {
    co_await forward_download_progress(std::move(pipeline_id), std::move(rx), std::move(events), generation);
    ended.send(true);
}

// Control's accepted answer, its body unread.
asio::awaitable<Result<http::Reply>> ask_for_file(control::SharedControlClient client, http::Request request) {
    // Client and request are parameters by value, so they live in this coroutine's own frame for
    // as long as the request runs.
    auto sent = co_await client->http.send(std::move(request));
    if (!sent) co_return unexpected(control::http_error(sent.error()));
    auto accepted = co_await control::read_control_reply(std::move(*sent));
    co_return accepted;
}

// The request and the transfer: steps that fail with the download's error.
asio::awaitable<Result<void>> fetch(const DownloadJob& job, std::optional<download::ProgressSender>& progress) {
    // No client means the device isn't onboarded; the download then fails before any request is
    // made.
    if (!job.control) co_return unexpected(CoreError::not_onboarded());
    const control::ControlClient& client = *job.control;
    auto url = model_download_url(client, job.model_name);
    if (!url) co_return unexpected(std::move(url.error()));
    http::Request bare;
    bare.method = http::Method::Get;
    bare.url = std::move(*url);
    bare.deadline = job.settings.request_limit;
    auto request = control::with_device_key(client, std::move(bare));
    if (!request) co_return unexpected(std::move(request.error()));
    // A Control that is slow to answer must not hold the file's lock past a
    // cancel: a removal of the model waits for that lock.
    auto answered = co_await runtime::unless_cancelled(ask_for_file(job.control, std::move(*request)), job.cancel);
    // An empty result means the token fired first, which is reported as cancelled and not as a
    // network error.
    if (!answered) co_return unexpected(CoreError::cancelled());
    Result<http::Reply> accepted = std::move(*answered);
    if (!accepted) co_return unexpected(std::move(accepted.error()));
    // An empty file is no model (the check at start counts it as absent), so
    // it must not end as installed, nor replace a file already there.
    const http::ReplyHead& head = accepted->head();
    // A chunked answer passes whatever content_length holds, as its size is known only once the
    // body has ended.
    if (!head.chunked && head.content_length == std::uint64_t{0})
        co_return unexpected(CoreError::other("the model file is empty: " + accepted->url()));
    std::optional<download::ProgressSender> lent = std::move(progress);
    // Moving from an optional leaves it engaged, so it is emptied by hand. The sender now belongs
    // to the transfer; on the earlier returns it stays with the caller, which resets it.
    progress.reset();
    std::optional<std::string> no_digest;
    std::optional<runtime::CancellationToken> cancel(job.cancel);
    auto done = co_await download::download_file(std::move(*accepted), job.path, std::move(no_digest), std::move(lent),
                                                 std::move(cancel), *job.pool, job.settings.transfer);
    co_return done;
}

}  // namespace

Result<std::string> model_download_url(const control::ControlClient& client, const std::string& model_name) {
    if (!client.identity) return unexpected(CoreError::not_onboarded());
    std::string url = client.base;
    // Encoding keeps the name and the device id one path segment each: a space becomes %20, and a
    // slash can't split the route.
    url.append("/models/")
        .append(control::percent_encode_path_segment(model_name))
        .append("/download/")
        .append(control::percent_encode_path_segment(client.identity->device_id))
        .append("/agent");
    return url;
}

job_outcome::DownloadFailed download_failed(const DownloadJob& job, const CoreError& error) {
    job_outcome::DownloadFailed failed;
    failed.pipeline_id = job.pipeline_id;
    failed.error = error.to_string();
    // Falls back to the full error text when the error holds no JSON detail, so `error` has to be
    // filled first.
    failed.detail = download::json_detail_text(error).value_or(failed.error);
    failed.command_id = job.waiter;
    failed.generation = job.generation;
    // Lets the receiver tell a download that was called off from one that broke.
    failed.cancelled = error.kind() == CoreError::Kind::Cancelled;
    return failed;
}

asio::awaitable<void> forward_download_progress(std::string pipeline_id,
                                                runtime::Receiver<download::TransferProgress> progress,
                                                JobOutcomeSender events, std::uint64_t generation) {
    for (;;) {
        // An empty value means the sender is gone and the queue is drained, which is the loop's
        // only way out.
        std::optional<download::TransferProgress> next = co_await progress.recv();
        if (!next) break;
        ModelJobOutcome outcome(job_outcome::DownloadProgress{pipeline_id, generation, next->received, next->total});
        // A loop that is gone drops it; the rest are drained all the same.
        (void)co_await events.send(std::move(outcome));
    }
}

asio::awaitable<void> download_model(DownloadJob job) {
    // The lock, unless the download is called off while waiting for it.
    std::optional<runtime::Semaphore::Permit> held;
    {
        // The first to finish wins and the other is cancelled; index 0 is the acquired permit. The
        // task runs on its own strand, which this race relies on.
        auto raced = co_await (job.lock->lock.acquire() || job.cancel.cancelled());
        if (raced.index() == 0) held.emplace(std::move(std::get<0>(raced)));
    }
    if (!held) {
        ModelJobOutcome outcome(download_failed(job, CoreError::cancelled()));
        (void)co_await job.events.send(std::move(outcome));
        co_return;
    }

    const fs::path path = job.path;
    auto check = [path] {
        std::error_code ec;
        OnDisk seen;
        seen.whole = model_present(path);
        // symlink_status looks at the path itself, so a link whose target is missing still counts
        // as present.
        seen.present = fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
        return seen;
    };
    // Stays empty if the check throws; the model is then downloaded as if it weren't whole.
    std::optional<OnDisk> seen;
    try {
        OnDisk got = co_await job.pool->run(std::move(check));
        seen = got;
    } catch (const std::exception&) {
    }
    if (seen && seen->whole) {
        LOG_INFO(kTaskTarget, "model already on disk, reusing", {"model_name", job.model_name});
        // Given back before the outcome goes out, so a removal waiting for this file isn't held up
        // by the send.
        held.reset();
        ModelJobOutcome outcome(job_outcome::Downloaded{job.pipeline_id, job.waiter, job.generation});
        (void)co_await job.events.send(std::move(outcome));
        co_return;
    }
    // A path with nothing on it is the ordinary first download and gets no warning.
    if (!seen || seen->present)
        LOG_WARN(kTaskTarget, "model on disk isn't whole; downloading it again", {"model_name", job.model_name});

    auto channel = runtime::channel<download::TransferProgress>(kProgressRoom);
    std::optional<download::ProgressSender> progress(std::move(channel.first));
    auto forwarder_end = runtime::oneshot<bool>();
    const auto ex = co_await asio::this_coro::executor;
    // Spawned on this task's own executor, so the forwarder shares its strand and runs while the
    // transfer is waiting.
    runtime::spawn(ex, "model download progress",
                   forward_then_tell(job.pipeline_id, std::move(channel.second), job.events, job.generation,
                                     std::move(forwarder_end.first)));

    // fetch takes the job and the sender by reference; both live in this frame, which stays until
    // fetch has returned.
    Result<void> fetched = co_await fetch(job, progress);
    // The only sender goes, so the forwarder drains and ends: every progress
    // outcome is queued before the final one.
    progress.reset();
    (void)co_await forwarder_end.second.recv();

    if (!fetched) {
        // Every failure of fetch ends here, a cancel included, and no size note is written for it.
        held.reset();
        ModelJobOutcome outcome(download_failed(job, fetched.error()));
        (void)co_await job.events.send(std::move(outcome));
        co_return;
    }

    // Written while the lock is still held: otherwise a removal could run in between and leave a
    // note without its model.
    auto note = [path] { return write_size_note(path); };
    try {
        Result<void> noted = co_await job.pool->run(std::move(note));
        // The model itself is in place, so a missing note only warns and the download still ends
        // as Downloaded.
        if (!noted)
            LOG_WARN(kTaskTarget, "model's size not noted", {"model_name", job.model_name},
                     {"error", noted.error().to_string()});
    } catch (const std::exception&) {
    }
    held.reset();
    ModelJobOutcome outcome(job_outcome::Downloaded{job.pipeline_id, job.waiter, job.generation});
    (void)co_await job.events.send(std::move(outcome));
}

}  // namespace strell_core::daemon::model_downloads
