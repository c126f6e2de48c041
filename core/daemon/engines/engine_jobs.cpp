/*
 * Coroutines that wait on the engines' reports and pass the results to the main loop over the job
 * channel. One publisher sends the health table after each change, while each apply or unload job
 * waits for its generation, joins the errors, sends fresh statuses and then its own outcome. The
 * jobs only read the shared reports and table, so several can wait on the same engines at once.
 */
#include "core/daemon/engines/engine_jobs.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace strell_core::daemon {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

asio::awaitable<bool> send_statuses(const HealthTable& health, const JobOutcomeSender& outcomes) {
    // The table is copied here, when the send starts, so the message holds the entries as they are
    // now.
    ModelJobOutcome statuses(job_outcome::EngineStatuses{health.present()});
    const bool sent = co_await outcomes.send(std::move(statuses));
    co_return sent;
}

}  // namespace

asio::awaitable<void> until_set(runtime::Watch<bool> flag) {
    // The current value is tested before any wait, so a flag that is already set returns at once.
    auto seen = flag.snapshot();
    while (!*seen) seen = co_await flag.changed(seen.version);
}

asio::awaitable<void> until_ended(EngineReportWatch report) {
    auto seen = report.snapshot();
    while (!seen->ended) seen = co_await report.changed(seen.version);
}

asio::awaitable<std::vector<std::pair<std::string, std::string>>> await_engine_reports(
    std::uint64_t generation, std::vector<ReportSource> engines) {
    std::vector<std::pair<std::string, std::string>> errors;
    // Waiting for one engine after another takes no longer than the slowest, since a report stays
    // readable once written.
    for (const ReportSource& engine : engines) {
        auto seen = engine.report.snapshot();
        while (seen->generation < generation && !seen->ended) seen = co_await engine.report.changed(seen.version);
        // The task ended before it got this far. For generation 7, a report that ended at 6 is
        // skipped, while one at 9 counts, along with its error.
        if (seen->generation < generation) continue;
        if (seen->error) errors.emplace_back(engine.name, *seen->error);
    }
    co_return errors;
}

std::optional<std::string> join_engine_errors(const std::vector<std::pair<std::string, std::string>>& errors) {
    if (errors.empty()) return std::nullopt;
    // A single error goes out without the engine's name; names appear only when there are several
    // to tell apart.
    if (errors.size() == 1) return errors.front().second;
    std::string joined;
    for (const auto& [name, error] : errors) {
        if (!joined.empty()) joined += "; ";
        joined += name + ": " + error;
    }
    return joined;
}

asio::awaitable<void> publish_engine_statuses(std::shared_ptr<const HealthTable> health, JobOutcomeSender outcomes,
                                              runtime::Watch<bool> stop) {
    for (;;) {
        asio::awaitable<void> changed = health->changed().notified();
        asio::awaitable<void> stopping = until_set(stop);
        // The first to finish wins and the other is cancelled; index 1 means stop was set.
        auto woke = co_await (std::move(changed) || std::move(stopping));
        if (woke.index() == 1) co_return;
        // The send may have to wait for the receiver, so it races against stop too and can't hold
        // up a shutdown.
        asio::awaitable<bool> sending = send_statuses(*health, outcomes);
        asio::awaitable<void> stopped = until_set(stop);
        auto sent = co_await (std::move(sending) || std::move(stopped));
        if (sent.index() == 1 || !std::get<0>(sent)) co_return;
    }
}

asio::awaitable<void> await_apply_job(std::uint64_t generation, std::vector<ReportSource> engines, ApplyWaiter waiter,
                                      std::shared_ptr<const HealthTable> health, JobOutcomeSender outcomes) {
    auto errors = co_await await_engine_reports(generation, std::move(engines));
    std::optional<std::string> error = join_engine_errors(errors);
    (void)co_await send_statuses(*health, outcomes);
    // The waiter's texts are moved out, but its permit stays in this coroutine's parameter until
    // the outcome has been sent.
    job_outcome::JobFinished finished{std::move(waiter.text), std::move(waiter.command_id), std::move(error),
                                      std::move(waiter.pipeline_id)};
    ModelJobOutcome outcome(std::move(finished));
    (void)co_await outcomes.send(std::move(outcome));
    // The permit goes back with the waiter, now.
}

asio::awaitable<void> await_unload_job(std::uint64_t generation, std::vector<ReportSource> engines, UnloadJob job,
                                       std::shared_ptr<const HealthTable> health, JobOutcomeSender outcomes) {
    auto errors = co_await await_engine_reports(generation, std::move(engines));
    std::optional<std::string> error = join_engine_errors(errors);
    (void)co_await send_statuses(*health, outcomes);
    // Here the permit travels inside the outcome, so it stays taken until the receiver lets go of
    // it.
    job_outcome::ModelUnloaded unloaded{std::move(job.pipeline_id), std::move(job.model_file), std::move(job.text),
                                        std::move(job.command_id),  std::move(error),          std::move(job.permit)};
    ModelJobOutcome outcome(std::move(unloaded));
    (void)co_await outcomes.send(std::move(outcome));
}

}  // namespace strell_core::daemon
