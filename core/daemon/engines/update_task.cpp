/*
 * Carries each update request from the queue through staging to the main loop in one coroutine, so
 * two stagings never overlap here.
 */
#include "core/daemon/engines/update_task.hpp"

namespace strell_core::daemon {

namespace asio = boost::asio;

asio::awaitable<void> update_task(runtime::Receiver<UpdateRequest> requests, update::StagingContext ctx,
                                  JobOutcomeSender events) {
    for (;;) {
        std::optional<UpdateRequest> request = co_await requests.recv();
        if (!request) co_return;
        update::UpdateResult result = co_await update::stage_update(ctx, request->control, request->headless);
        // Read before result is moved into the outcome below, so the decision to end doesn't rest
        // on a moved-from value.
        const bool staged = std::holds_alternative<update::update_result::Staged>(result);
        ModelJobOutcome outcome(job_outcome::UpdateOutcome{std::move(request->command_id), std::move(result)});
        const bool taken = co_await events.send(std::move(outcome));
        request.reset();
        // What waits is left to the version the agent restarts into.
        if (!taken || staged) co_return;
    }
}

}  // namespace strell_core::daemon
