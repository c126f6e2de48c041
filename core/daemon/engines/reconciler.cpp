/*
 * Runs the engine worker as one coroutine that takes queued changes in order and turns them into
 * slot work. The send functions wrap a change, attach a permit when an answer is due, and queue
 * it. run_reconciler sets up an entry and a task per engine, then passes changes to the `handle`
 * overloads, which write the slots under their locks, wake the tasks and spawn jobs that wait on
 * the engines' reports. A StopEngines change or the end of the queue leads to shut_down, which
 * ends the loop.
 */
#include "core/daemon/engines/reconciler.hpp"

#include <boost/asio/strand.hpp>

#include <algorithm>

#include "core/daemon/engines/engine_jobs.hpp"
#include "core/daemon/engines/engine_task.hpp"
#include "core/daemon/engines/llm_engine_context.hpp"
#include "core/daemon/engines/update_task.hpp"
#include "core/http/download.hpp"
#include "core/runtime/pool_executor.hpp"
#include "core/runtime/spawn.hpp"

namespace strell_core::daemon {

namespace asio = boost::asio;

namespace {

// What the worker keeps of one engine; the engine itself lives in its task.
struct EngineEntry {
    std::vector<std::string> kinds;
    std::string name;
    std::shared_ptr<EngineSlot> slot;
    EngineReportWatch report{EngineReport{}};
};

struct Worker {
    asio::any_io_executor ex;
    EngineContext ctx;
    runtime::Receiver<EngineChange> changes;
    std::vector<EngineEntry> engines{};
    runtime::Watch<bool> shutdown{false};
    // Separate from `shutdown`, so that the health publisher runs on until the engines have ended.
    runtime::Watch<bool> publisher_stop{false};
    std::shared_ptr<HealthTable> health = std::make_shared<HealthTable>();
    std::uint64_t generation = 0;
    // A change that a folding handler took off the queue but could not fold. The main loop runs it
    // before it receives again, which keeps the queue's order. Folding stops at the first such
    // change, so one place is enough.
    std::optional<EngineChange> held{};

    // The engines a job for `kind` waits for: the ones serving it, or all
    // when there is no kind or nobody serves it.
    std::vector<ReportSource> reports_for(const std::optional<std::string>& kind) const {
        std::vector<ReportSource> out;
        for (const EngineEntry& e : engines)
            if (kind && std::find(e.kinds.begin(), e.kinds.end(), *kind) != e.kinds.end())
                out.push_back(ReportSource{e.name, e.report});
        if (out.empty())
            for (const EngineEntry& e : engines) out.push_back(ReportSource{e.name, e.report});
        return out;
    }

    // Every engine gets the same new state under a new generation.
    std::uint64_t assign_desired(const SharedDesired& desired) {
        const std::uint64_t g = ++generation;
        for (EngineEntry& e : engines) {
            {
                // State and number change under one lock, so that they can't be read as a
                // mismatched pair. A state still waiting in the slot is overwritten by the newer
                // one.
                std::lock_guard lk(e.slot->mu);
                e.slot->work.desired = desired;
                e.slot->work.generation = g;
            }
            e.slot->notify.notify_one();
        }
        return g;
    }

    template <class F>
    void put(EngineEntry& e, F&& change) {
        {
            std::lock_guard lk(e.slot->mu);
            change(e.slot->work);
        }
        e.slot->notify.notify_one();
    }

    void spawn_job(std::string name, asio::awaitable<void> job) {
        runtime::spawn(runtime::own_strand(ex), std::move(name), std::move(job));
    }
};

ApplyWaiter waiter_of(engine_change::Apply& a, std::optional<runtime::Semaphore::Permit> permit) {
    return ApplyWaiter{std::move(a.text), std::move(a.command_id), std::move(a.pipeline_id), std::move(a.kind),
                       std::move(permit)};
}

// Example: Apply A is being handled while Refresh, Apply B and Unload are queued. The loop takes
// the Refresh off without passing it on, makes B's state the newest and holds the Unload. If the
// last generation was 4, the engines get B's state as 5, and the jobs of both A and B wait for 5,
// because A's own state is not handed out.
void handle(Worker& w, engine_change::Apply& first, std::optional<runtime::Semaphore::Permit> permit) {
    SharedDesired newest = first.desired;
    std::vector<ApplyWaiter> waiters;
    waiters.push_back(waiter_of(first, std::move(permit)));
    // A burst of states reaches the engines as one generation, the newest.
    while (std::optional<EngineChange> more = w.changes.try_recv()) {
        if (auto* apply = std::get_if<engine_change::Apply>(&more->change)) {
            newest = apply->desired;
            waiters.push_back(waiter_of(*apply, std::move(more->permit)));
        } else if (!std::holds_alternative<engine_change::Refresh>(more->change)) {
            w.held = std::move(more);
            break;
        }
    }
    const std::uint64_t g = w.assign_desired(newest);
    for (ApplyWaiter& waiter : waiters) {
        // Without a permit the change carried neither a command id nor a pipeline id, so no job is
        // started to answer it.
        if (!waiter.permit) continue;
        std::vector<ReportSource> reports = w.reports_for(waiter.kind);
        w.spawn_job("engine apply job", await_apply_job(g, std::move(reports), std::move(waiter), w.health,
                                                        w.ctx.outcomes));
    }
}

// Does not fold what follows: the unload gets a generation of its own, and its job is given that
// number to wait for.
void handle(Worker& w, engine_change::Unload& u, std::optional<runtime::Semaphore::Permit> permit) {
    const std::uint64_t g = w.assign_desired(u.desired);
    std::vector<ReportSource> reports = w.reports_for(u.kind);
    UnloadJob job{std::move(u.pipeline_id), std::move(u.model_file), std::move(u.text), std::move(u.command_id),
                  std::move(permit)};
    w.spawn_job("engine unload job", await_unload_job(g, std::move(reports), std::move(job), w.health, w.ctx.outcomes));
}

// Hands out the newest refreshed state under the current generation, without counting up.
// Refreshes in a row collapse into the last one, and the first change of another kind ends the run
// and is held.
void handle(Worker& w, engine_change::Refresh& r, std::optional<runtime::Semaphore::Permit>) {
    SharedDesired newest = r.desired;
    while (std::optional<EngineChange> more = w.changes.try_recv()) {
        if (auto* refresh = std::get_if<engine_change::Refresh>(&more->change)) {
            newest = refresh->desired;
        } else {
            w.held = std::move(more);
            break;
        }
    }
    for (EngineEntry& e : w.engines) w.put(e, [&](SlotWork& work) { work.refresh = newest; });
}

void handle(Worker& w, engine_change::RestartEngine& r, std::optional<runtime::Semaphore::Permit>) {
    for (EngineEntry& e : w.engines) {
        if (e.name != r.engine) continue;
        w.put(e, [&](SlotWork& work) {
            // Requests add up in the slot until the task takes them. Taken ports {a} already there
            // and {a, b} from this change give {a, b}, with no duplicate. When no engine has the
            // requested name, no slot changes.
            work.refresh = r.desired;
            work.restart = true;
            for (const std::string& alias : r.taken_ports)
                if (std::find(work.taken_ports.begin(), work.taken_ports.end(), alias) == work.taken_ports.end())
                    work.taken_ports.push_back(alias);
        });
    }
}

void handle(Worker& w, engine_change::FetchEngine& f, std::optional<runtime::Semaphore::Permit>) {
    for (EngineEntry& e : w.engines)
        if (std::find(e.kinds.begin(), e.kinds.end(), f.kind) != e.kinds.end())
            w.put(e, [](SlotWork& work) { work.fetch = true; });
}

void handle(Worker& w, engine_change::LoadAhead& l, std::optional<runtime::Semaphore::Permit>) {
    for (EngineEntry& e : w.engines) {
        // The alias goes to every engine, without a match on kind, and a repeated request adds no
        // second entry while the first is still in the slot.
        w.put(e, [&](SlotWork& work) {
            if (std::find(work.load_ahead.begin(), work.load_ahead.end(), l.alias) == work.load_ahead.end())
                work.load_ahead.push_back(l.alias);
        });
    }
}

// The permit is held across the send, which may have to wait, and given back afterwards, so an
// answer still under way counts against the permits.
asio::awaitable<void> answer_updater_stopped(std::optional<std::string> command_id,
                                             std::optional<runtime::Semaphore::Permit> permit,
                                             JobOutcomeSender outcomes) {
    job_outcome::JobFinished failed{std::string(kUpdaterStopped), std::move(command_id), std::string(kUpdaterStopped),
                                    std::nullopt};
    ModelJobOutcome outcome(std::move(failed));
    (void)co_await outcomes.send(std::move(outcome));
    permit.reset();
}

void handle(Worker& w, engine_change::AgentUpdate& u, std::optional<runtime::Semaphore::Permit> permit) {
    if (w.ctx.updates && !w.ctx.updates->is_closed()) {
        // `command_id` is copied and not moved, because the fallback answer below still needs it
        // when the send is refused.
        UpdateRequest request{u.command_id, u.control, u.headless, std::move(permit)};
        if (w.ctx.updates->send(std::move(request))) return;
        // A refused request was dropped with its permit; the answer needs none.
    }
    // Somebody waits for this answer: it is given, not dropped.
    w.spawn_job("updater stopped answer", answer_updater_stopped(std::move(u.command_id), std::move(permit),
                                                                 w.ctx.outcomes));
}

// The order matters: the tasks are told to stop and their reports awaited before the publisher
// stops and the reply goes out, so whoever asked hears back after the last engine has ended.
asio::awaitable<void> shut_down(Worker& w, std::optional<runtime::OneShotSender<EnginesStopped>> reply) {
    // From here on a send is refused; what is queued is not taken.
    w.changes.close();
    w.shutdown.send(true);
    // Awaited one after the other, but the signal has already gone to all of them, so the engines
    // can stop side by side.
    for (const EngineEntry& e : w.engines) co_await until_ended(e.report);
    w.engines.clear();
    w.publisher_stop.send(true);
    if (reply) reply->send(EnginesStopped{});
    w.held.reset();
    w.ctx.updates.reset();
}

// `io` is the runtime's own executor: the tasks it starts run beside the
// worker, each on a strand of its own.
asio::awaitable<void> run_reconciler(asio::any_io_executor io, EngineContext ctx,
                                     runtime::Receiver<EngineChange> changes) {
    Worker w{std::move(io), std::move(ctx), std::move(changes)};
    engines::EngineList list = std::move(w.ctx.engines);
    for (std::size_t i = 0; i < list.size(); ++i) {
        EngineEntry entry;
        for (std::string_view kind : kPipelineKinds)
            if (list[i]->serves_kind(kind)) entry.kinds.emplace_back(kind);
        entry.name = std::string(list[i]->name());
        entry.slot = std::make_shared<EngineSlot>();
        // The engine moves into the arguments here, so its kinds and name have to be read first.
        // Slot, report and health go in as copies, through which the worker and the task stay in
        // touch.
        EngineTaskArgs args{i,           entry.kinds,    w.ctx.root, w.ctx.headless, std::move(list[i]), w.ctx.client,
                            w.shutdown, w.health,       entry.slot, entry.report,   w.ctx.clock, w.ctx.retry_timer};
        w.spawn_job("engine task " + entry.name, run_engine_task(std::move(args)));
        w.engines.push_back(std::move(entry));
    }
    w.spawn_job("engine health publisher", publish_engine_statuses(w.health, w.ctx.outcomes, w.publisher_stop));
    // With no pool the updater isn't started here. Unless the context already brought an open
    // update queue, an AgentUpdate then gets the updater-stopped answer.
    if (w.ctx.pool) {
        auto queue = runtime::unbounded_channel<UpdateRequest>();
        w.ctx.updates.emplace(std::move(queue.first));
        update::StagingContext staging{w.ctx.client, w.ctx.root, w.ctx.pool, w.ctx.staging};
        w.spawn_job("update task", update_task(std::move(queue.second), std::move(staging), w.ctx.outcomes));
    }

    for (;;) {
        std::optional<EngineChange> next;
        if (w.held) {
            next = std::move(w.held);
            // Moving out of an optional leaves it engaged, so without this reset the next turn
            // would take the emptied change again.
            w.held.reset();
        } else {
            next = co_await w.changes.recv();
        }
        if (!next) {
            co_await shut_down(w, std::nullopt);
            co_return;
        }
        // Handled ahead of the visit, because stopping has to be awaited and ends this coroutine,
        // which the plain visitor lambda can't do.
        if (auto* stop = std::get_if<engine_change::StopEngines>(&next->change)) {
            std::optional<runtime::OneShotSender<EnginesStopped>> reply(std::move(stop->reply));
            co_await shut_down(w, std::move(reply));
            co_return;
        }
        // Moved out so that the handler owns it: one that has no use for a permit gives it back on
        // return.
        std::optional<runtime::Semaphore::Permit> permit = std::move(next->permit);
        std::visit(
            [&](auto& change) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(change)>, engine_change::StopEngines>)
                    handle(w, change, std::move(permit));
            },
            next->change);
    }
}

}  // namespace

// Copies the state once into an immutable shared object, which the queue and all the slots can
// then hold without further copies.
SharedDesired share_desired(const state::DesiredState& desired) {
    return std::make_shared<const state::DesiredState>(desired);
}

// An Apply needs a permit when it carries a command id or a pipeline id. send_engine_change sets
// neither, so its states can't be turned away for want of a permit.
bool needs_permit(const EngineChangeKind& change) {
    if (const auto* apply = std::get_if<engine_change::Apply>(&change))
        return apply->command_id.has_value() || apply->pipeline_id.has_value();
    return std::holds_alternative<engine_change::Unload>(change) ||
           std::holds_alternative<engine_change::AgentUpdate>(change);
}

Result<EngineContext> build_engine_context(const asio::any_io_executor& ex, std::filesystem::path root, bool headless,
                                           engines::llm::EngineEventSender events,
                                           EngineListSettings settings) {
    auto client = download::store_client();
    if (!client) return unexpected(client.error().to_core_error());
    // Nobody reads this channel: sends on it fail until the worker starts.
    JobOutcomeSender placeholder = runtime::channel<ModelJobOutcome>(1).first;
    // `settings.pool` must be set, as it is dereferenced here. The client is copied for the
    // engines, and the original moves into the context below.
    engines::llm::LlmEngineContext llm = llm_engine_context(ex, *settings.pool, *client, std::move(events),
                                                            std::move(settings.llm), std::move(settings.builds));
    engines::EngineList list = make_engines(std::move(llm), settings.make_llm, settings.speech);
    EngineContext ctx{std::move(root), headless, std::move(list), std::move(*client), std::move(placeholder)};
    ctx.pool = settings.pool;
    ctx.staging = std::move(settings.staging);
    return ctx;
}

EngineWorker start_reconciler(const asio::any_io_executor& ex, EngineContext ctx) {
    auto outcomes = runtime::channel<ModelJobOutcome>(kJobOutcomeCapacity);
    // Has to happen before the context moves into the worker, whose jobs and publisher take their
    // sender from it.
    ctx.outcomes = outcomes.first;
    // Unbounded, so a sender doesn't wait for room; the permits limit how many changes with an
    // answer due are under way.
    auto changes = runtime::unbounded_channel<EngineChange>();
    EngineWorker worker{EngineWorkerHandle{std::move(changes.first), runtime::Semaphore(kEngineChangePermits),
                                           std::move(outcomes.first)},
                        std::move(outcomes.second)};
    runtime::spawn(runtime::own_strand(ex), "engine worker", run_reconciler(ex, std::move(ctx), std::move(changes.second)));
    return worker;
}

// Returns without waiting: when a permit is needed and none is free, the change is dropped
// unqueued and the caller gets `no_permit`.
EngineSend send_to_engine_worker(const EngineWorkerHandle& handle, EngineChangeKind change) {
    EngineChange queued{std::move(change), std::nullopt};
    if (needs_permit(queued.change)) {
        queued.permit = handle.permits.try_acquire();
        if (!queued.permit) return EngineSend::no_permit;
    }
    return handle.changes.send(std::move(queued)) ? EngineSend::sent : EngineSend::closed;
}

// For a caller that already holds a permit, so `no_permit` can't come back. A change that needs
// none has it released before it is queued.
EngineSend send_to_engine_worker_with_permit(const EngineWorkerHandle& handle, EngineChangeKind change,
                                             runtime::Semaphore::Permit permit) {
    EngineChange queued{std::move(change), std::nullopt};
    if (needs_permit(queued.change))
        queued.permit.emplace(std::move(permit));
    else
        permit.release();
    return handle.changes.send(std::move(queued)) ? EngineSend::sent : EngineSend::closed;
}

// Carries no ids, so no job will answer it, and the ignored result could report nothing but a
// closed queue.
void send_engine_change(const EngineWorkerHandle& handle, const state::DesiredState& desired) {
    engine_change::Apply apply{share_desired(desired), {}, std::nullopt, std::nullopt, std::nullopt};
    (void)send_to_engine_worker(handle, EngineChangeKind(std::move(apply)));
}

}  // namespace strell_core::daemon
