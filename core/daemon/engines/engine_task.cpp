/*
 * Runs one engine for its whole life: a loop takes the work out of the engine's slot, applies new
 * desired states, checks the engine against refreshed ones and starts it again after failures,
 * with growing waits. All of the loop's memory is in one Supervisor, which only this task changes;
 * other tasks see just the slot, the report and the health table. A run of the engine is raced
 * against shutdown and against a newer state that leaves it nothing to serve. When the loop ends,
 * the engine is stopped and then its report is marked ended, which frees the jobs waiting on it.
 */
#include "core/daemon/engines/engine_task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>
#include <set>

#include "core/daemon/engines/engine_jobs.hpp"
#include "core/daemon/serving/local_serving.hpp"
#include "core/daemon/status/engine_views.hpp"
#include "core/log/log.hpp"
#include "core/runtime/spawn.hpp"
#include "core/state/pipeline.hpp"

namespace strell_core::daemon {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Instant = runtime::Clock::SteadyTime;

constexpr std::string_view ET = kEngineTaskTarget;
constexpr std::string_view kStoppedRightAfterStart = "it stopped right after starting";

bool serves(const std::vector<std::string>& kinds, std::string_view kind) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

std::set<std::string> routed_ids(const state::DesiredState& desired) {
    std::set<std::string> ids;
    for (const RoutedPipeline& r : routed_local_pipelines(desired)) ids.insert(state::pipeline_id(r.pipeline->pipeline));
    return ids;
}

std::string seconds_text(std::chrono::seconds s) { return std::to_string(s.count()) + "s"; }

// How a run ended: finished covers success and failure alike, and only then can an error be set.
enum class RaceEnd { finished, shutdown, nothing_left };
struct RaceOutcome {
    RaceEnd end = RaceEnd::finished;
    std::optional<std::string> error;
};

// The task's own state between passes.
struct Supervisor {
    EngineTaskArgs a;
    std::optional<std::string> last_error{};
    // No repair starts before this time; unset when no failure is being waited out.
    std::optional<Instant> retry_at{};
    // When the engine was last started, kept until it has run for kHealthyRun or has failed.
    std::optional<Instant> up_since{};
    std::uint32_t failures = 0;
    // Set by a requested restart, so that the next start is logged as expected and not as a
    // recovery.
    bool restarted = false;
    // The last state applied failed while an older run of the engine may go
    // on serving: a running engine still needs a repair.
    bool unreconciled = false;
    // The state of the last pass, which a due retry is checked against.
    SharedDesired last_state{};
    // The retry time a due check has already run for, so that a retry time
    // which passed while the task was busy is still checked, once.
    std::optional<Instant> retry_checked{};

    std::string_view name() const { return a.engine->name(); }

    // Forgets the failures but leaves last_error alone; callers clear that themselves where it no
    // longer holds.
    void healthy() {
        retry_at.reset();
        up_since.reset();
        failures = 0;
    }

    // One more failure in a row: no start before the wait is over.
    std::chrono::seconds back_off(Instant now) {
        ++failures;
        const std::chrono::seconds wait = retry_wait(failures);
        retry_at = now + wait;
        up_since.reset();
        return wait;
    }

    std::vector<state::Pipeline> pipelines(const state::DesiredState& desired) {
        // The engine is told the routed aliases before each run, so both come from the same
        // desired state.
        a.engine->set_routed_aliases(routed_ids(desired));
        return engine_pipelines_for(desired, a.kinds);
    }

    void publish_health(const std::vector<state::Pipeline>& pipelines) {
        // Cheap to call after every pass: the table ignores an entry equal to the stored one.
        a.health->set(a.index, status::published_engine_report(a.engine->health(pipelines), last_error));
    }
};

// Returns once a state waiting in the slot leaves the engine nothing to
// serve; any other work stays there for the next pass.
asio::awaitable<void> nothing_left_pending(std::shared_ptr<EngineSlot> slot, std::vector<std::string> kinds) {
    for (;;) {
        co_await slot->notify.notified();
        SharedDesired pending;
        {
            // The state is only looked at, not taken, so the main loop still finds it. The lock
            // ends with this block, before the next wait.
            std::lock_guard lk(slot->mu);
            pending = slot->work.desired;
        }
        if (pending && engine_pipelines_for(*pending, kinds).empty()) co_return;
    }
}

asio::awaitable<RaceOutcome> race_run(Supervisor& s, std::vector<state::Pipeline> pipelines) {
    RaceOutcome out;
    // Without this test an engine could begin a run although shutdown was already set.
    if (s.a.shutdown.get()) {
        out.end = RaceEnd::shutdown;
        co_return out;
    }
    engines::EngineTask run = s.a.engine->run(std::move(pipelines), s.a.root, s.a.client);
    asio::awaitable<void> stopping = until_set(s.a.shutdown);
    asio::awaitable<void> emptied = nothing_left_pending(s.a.slot, s.a.kinds);
    // The first to finish decides the outcome and the other two are cancelled, so a long run can't
    // delay shutdown or an emptied state.
    auto first = co_await (std::move(run) || std::move(stopping) || std::move(emptied));
    switch (first.index()) {
        case 0: {
            Result<void>& ran = std::get<0>(first);
            if (!ran) out.error = ran.error().to_string();
            break;
        }
        case 1: out.end = RaceEnd::shutdown; break;
        default: out.end = RaceEnd::nothing_left; break;
    }
    co_return out;
}

// Returns at the retry's time.
asio::awaitable<void> retry_due(const Supervisor& s, Instant at) {
    // A wait supplied by the caller replaces the real timer.
    if (s.a.wait_until) {
        co_await s.a.wait_until(at);
        co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The time left is measured on the task's own clock; a time already past gives a negative
    // duration, and the timer fires at once.
    timer.expires_after(at - s.a.clock->now());
    co_await timer.async_wait(asio::use_awaitable);
}

// False when the task must end.
asio::awaitable<bool> apply(Supervisor& s, SharedDesired desired, std::uint64_t generation) {
    // Kept even if this pass fails, since a due retry checks the engine against it.
    s.last_state = desired;
    const Instant started = s.a.clock->now();
    const bool was_running = s.a.engine->is_running();
    std::vector<state::Pipeline> pipelines = s.pipelines(*desired);
    RaceOutcome raced = co_await race_run(s, pipelines);
    if (raced.end == RaceEnd::shutdown) co_return false;
    // No report is sent for this generation. The emptier state is still in the slot, and the
    // report of its later generation satisfies the jobs waiting for this one.
    if (raced.end == RaceEnd::nothing_left) co_return true;
    s.restarted = false;
    s.unreconciled = raced.error.has_value();
    if (!raced.error) {
        s.last_error.reset();
        s.healthy();
        // This must follow healthy(), which clears up_since. An engine that was already running
        // gets no new start time.
        if (!was_running && s.a.engine->is_running()) s.up_since = started;
    } else {
        s.last_error = raced.error;
        LOG_WARN(ET, "engine not reconciled", {"engine", s.name()}, {"error", *raced.error});
    }
    // The health goes first: a job that wakes on the report copies it.
    s.publish_health(pipelines);
    s.a.report.send(EngineReport{generation, raced.error, false});
    co_return true;
}

// False when the task must end.
asio::awaitable<bool> check(Supervisor& s, SharedDesired refresh) {
    s.last_state = refresh;
    const Instant now = s.a.clock->now();
    std::vector<state::Pipeline> pipelines = s.pipelines(*refresh);
    engines::Engine& engine = *s.a.engine;
    const bool running = engine.is_running();
    // A start is needed when there is something to serve, the engine isn't idle, and it is down,
    // runs without some of its models, or failed its last apply.
    const bool needs_start = !pipelines.empty() && !engine.is_idle() &&
                             (!(running && !engine.held_while_running()) || s.unreconciled);
    if (!needs_start) {
        // Only a run of kHealthyRun clears the failure count; until then an early stop still
        // lengthens the wait.
        if (s.up_since && now - *s.up_since >= kHealthyRun) s.healthy();
    } else if (s.retry_at && now < *s.retry_at) {
        // Still waiting out an earlier failure.
    } else if (!running && s.up_since && now - *s.up_since < kHealthyRun) {
        // An engine that dies this soon counts as a failure instead of being started again at
        // once. back_off clears up_since, so the next due check goes on to the repair below.
        const auto wait = s.back_off(now);
        s.last_error = std::string(kStoppedRightAfterStart);
        LOG_WARN(ET, "engine stopped right after starting; trying again after a wait", {"engine", s.name()},
                 log::Field::raw("wait", seconds_text(wait)));
    } else {
        RaceOutcome raced = co_await race_run(s, pipelines);
        if (raced.end == RaceEnd::shutdown) co_return false;
        if (raced.end == RaceEnd::finished) {
            // Read and cleared together, so the flag describes only the first finished run after
            // the restart.
            const bool restarted = s.restarted;
            s.restarted = false;
            if (!raced.error) s.unreconciled = false;
            if (raced.error) {
                // The wait counts from the start of this pass: with a 2 s wait and a run that took
                // 5 s, the retry is already due.
                const auto wait = s.back_off(now);
                s.last_error = raced.error;
                LOG_WARN(ET, "engine repair failed", {"engine", s.name()}, {"error", *raced.error},
                         log::Field::raw("wait", seconds_text(wait)));
            } else if (engine.held_while_running()) {
                // Running without some models is no error, yet it is retried with the same growing
                // waits.
                s.last_error.reset();
                const auto wait = s.back_off(now);
                LOG_INFO(ET, "engine still runs without some models; trying again after a wait", {"engine", s.name()},
                         log::Field::raw("wait", seconds_text(wait)));
            } else if (running) {
                LOG_INFO(ET, "engine has the models it was without", {"engine", s.name()});
                s.healthy();
            } else {
                if (restarted)
                    LOG_INFO(ET, "engine started again", {"engine", s.name()});
                else
                    LOG_WARN(ET, "engine was down and has been started again", {"engine", s.name()});
                s.last_error.reset();
                // The failure count stays for now: if the engine stops early after two failures,
                // the next wait is the third, 8 s.
                s.up_since = now;
            }
        }
    }
    s.publish_health(pipelines);
    co_return true;
}

// The engine's name is taken by value because this coroutine is spawned and outlives the pass that
// made it. A failure is only logged.
asio::awaitable<void> fetch_ahead_task(engines::EngineTask job, std::string engine) {
    Result<void> done = co_await std::move(job);
    if (!done)
        LOG_WARN(ET, "engine not fetched ahead; it's fetched when a model serves", {"engine", engine},
                 {"error", done.error().to_string()});
}

asio::awaitable<void> load_ahead_task(engines::EngineTask job, std::string alias) {
    Result<void> done = co_await std::move(job);
    if (!done) LOG_DEBUG(ET, "model not loaded ahead", {"model", alias}, {"error", done.error().to_string()});
}

// Marks the report ended however the task leaves.
struct EndsReport {
    EngineReportWatch report;
    // Generation and error are kept as last reported; only the flag changes, which wakes the jobs
    // still waiting for a later generation.
    ~EndsReport() {
        EngineReport last = report.get();
        last.ended = true;
        report.send(std::move(last));
    }
};

asio::awaitable<void> supervise(Supervisor& s) {
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
        // The slot is emptied before any wait, because a run's race may have used up the
        // notification for work that is still there.
        SlotWork work = s.a.slot->take();
        if (work.empty()) {
            asio::awaitable<void> notified = s.a.slot->notify.notified();
            asio::awaitable<void> stopping = until_set(s.a.shutdown);
            // A retry whose time passed while the task was busy is due at
            // once: waiting for the next refresh would make the wait longer
            // than the one logged.
            const bool retry_ahead = s.retry_at && s.last_state && s.retry_at != s.retry_checked;
            if (!retry_ahead) {
                auto woke = co_await (std::move(notified) || std::move(stopping));
                if (woke.index() == 1) co_return;
                continue;
            }
            asio::awaitable<void> due = retry_due(s, *s.retry_at);
            auto woke = co_await (std::move(notified) || std::move(stopping) || std::move(due));
            if (woke.index() == 1) co_return;
            if (woke.index() == 2) {
                // Marked before the check, so a check that leaves retry_at unchanged isn't
                // repeated in a tight loop. A new failure sets a new time, which is waited for
                // again.
                s.retry_checked = s.retry_at;
                const bool go_on = co_await check(s, s.last_state);
                if (!go_on) co_return;
            }
            continue;
        }
        const std::string name(s.name());
        // Fetching and loading ahead run as tasks of their own, so a slow one doesn't hold up the
        // state to apply.
        if (work.fetch) {
            std::optional<engines::EngineTask> job = s.a.engine->fetch_ahead(s.a.root, s.a.client);
            if (job) runtime::spawn(ex, "engine fetch ahead", fetch_ahead_task(std::move(*job), name));
        }
        for (const std::string& alias : work.load_ahead) {
            std::optional<engines::EngineTask> job = s.a.engine->preload(alias);
            if (job) runtime::spawn(ex, "model load ahead", load_ahead_task(std::move(*job), alias));
        }
        // This only stops the engine; the apply or check below starts it. The ports are given up
        // first, and healthy() drops any wait so that the start isn't put off.
        if (work.restart) {
            LOG_INFO(ET, "stopping the engine to start it again", {"engine", name});
            s.a.engine->give_up_ports(work.taken_ports);
            co_await s.a.engine->stop();
            s.healthy();
            s.restarted = true;
        }
        bool go_on = true;
        // A new desired state wins over a refresh taken in the same pass, and that refresh is
        // dropped.
        if (work.desired) {
            go_on = co_await apply(s, std::move(work.desired), work.generation);
        } else if (work.refresh) {
            go_on = co_await check(s, std::move(work.refresh));
        }
        if (!go_on) co_return;
    }
}

}  // namespace

std::chrono::seconds retry_wait(std::uint32_t failures) {
    // Failures 1 to 5 wait 2, 4, 8, 16 and 30 s, the last cut down from 32. Capping the exponent
    // keeps the shift in range however long the row of failures.
    const std::uint32_t exponent = std::min<std::uint32_t>(failures, 5);
    return std::min(std::chrono::seconds(std::int64_t{1} << exponent), std::chrono::seconds(30));
}

std::vector<state::Pipeline> engine_pipelines_for(const state::DesiredState& desired,
                                                  const std::vector<std::string>& kinds) {
    std::vector<state::Pipeline> out;
    for (const state::PipelineEntry& entry : desired.pipelines) {
        // Pipelines not yet installed, or of a kind this engine doesn't serve, are left out.
        if (!entry.installed || !serves(kinds, state::pipeline_kind(entry.pipeline))) continue;
        if (state::has_serving_settings(entry.pipeline) || is_classifier(entry.pipeline)) out.push_back(entry.pipeline);
    }
    for (const RoutedPipeline& routed : routed_local_pipelines(desired)) {
        if (!serves(kinds, state::pipeline_kind(routed.pipeline->pipeline))) continue;
        state::Pipeline copy = routed.pipeline->pipeline;
        // Only the copy gets the routed alias as its serving settings; the shared desired state
        // stays as it is.
        if (auto* lm = std::get_if<state::LanguageModel>(&copy)) lm->serving = state::Serving{routed.alias, {}};
        out.push_back(std::move(copy));
    }
    return out;
}

asio::awaitable<void> run_engine_task(EngineTaskArgs args) {
    // Built first, while args still holds the report, and so destroyed last: the report is marked
    // ended only after the engine has stopped, and also when an exception leaves this coroutine.
    EndsReport ends{args.report};
    Supervisor s{std::move(args)};
    co_await supervise(s);
    co_await s.a.engine->stop();
}

}  // namespace strell_core::daemon
