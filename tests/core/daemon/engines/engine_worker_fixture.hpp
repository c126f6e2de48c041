/*
 * Lets tests drive the real engine worker while the engines under it only note their calls in a
 * state shared with the test. A test sends changes through the bench, the worker calls run, stop
 * or health on the fakes, and the test polls the shared state or reads the outcomes. Runs and
 * stops can be held open, so a test can act while one is under way. start() must come before any
 * send, and TearDown frees what is held before it stops the worker.
 */
#pragma once
// Fake engines that record what the engine worker asks of them, and a bench
// that runs the worker over them on a one-thread runtime with a manual
// clock: a test's sends inside one block_on reach the worker as one burst.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/daemon/engines/reconciler.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/pipeline.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/patience.hpp"

namespace strell_test_support {

// What a fake engine was asked, and how it behaves; shared with the test.
struct FakeEngineState {
    // Guards the plain fields, which are touched by both the test's thread and the runtime's. The
    // two Notify members are used without it.
    std::mutex mu;
    // The pipeline ids of each run, and whether it ended or was cut short.
    std::vector<std::vector<std::string>> runs;
    // Entry i belongs to runs[i]; both are added under one lock. It is false from the start of the
    // run, so false alone doesn't mean that the run has ended.
    std::vector<bool> runs_cut;
    std::vector<std::string> preloads;
    std::size_t fetches = 0;
    std::size_t stops = 0;
    std::size_t health_calls = 0;
    bool running = false;
    // Stays in force until the test resets it, so successive runs fail with the same text.
    std::optional<std::string> run_error;
    // While set, a run (or stop) waits for its release.
    bool hold_runs = false;
    bool hold_stop = false;
    strell_core::runtime::Notify release_run;
    strell_core::runtime::Notify release_stop;

    // Copies one member out under the lock, so the caller can look at the result without holding
    // it. Tests that write a field take mu themselves.
    template <class T>
    T read(T FakeEngineState::*member) {
        std::lock_guard lk(mu);
        return this->*member;
    }
};

class FakeEngine final : public strell_core::engines::Engine {
public:
    FakeEngine(std::string name, std::string kind, std::shared_ptr<FakeEngineState> st)
        : name_(std::move(name)), kind_(std::move(kind)), st_(std::move(st)) {}

    std::string_view name() const override { return name_; }
    bool serves_kind(std::string_view kind) const override { return kind == kind_; }

    // Not a coroutine itself: the call is recorded at once, before the returned task is awaited. A
    // test can therefore see the run in runs while its body is still held.
    strell_core::engines::EngineTask run(std::vector<strell_core::state::Pipeline> pipelines, std::filesystem::path,
                                         strell_core::http::Client) override {
        std::vector<std::string> ids;
        for (const auto& p : pipelines) ids.push_back(strell_core::state::pipeline_id(p));
        std::size_t index = 0;
        bool hold = false;
        {
            std::lock_guard lk(st_->mu);
            // The size before the push is this run's own place, which run_body needs later to mark
            // the right entry in runs_cut.
            index = st_->runs.size();
            st_->runs.push_back(ids);
            st_->runs_cut.push_back(false);
            hold = st_->hold_runs;
        }
        // An empty list counts as a run that serves nothing, so it ends with running false. The
        // body is given the shared state and not this, so it doesn't depend on the engine object
        // staying alive.
        return run_body(st_, index, hold, !ids.empty());
    }
    std::optional<strell_core::engines::EngineTask> fetch_ahead(std::filesystem::path, strell_core::http::Client) override {
        std::lock_guard lk(st_->mu);
        ++st_->fetches;
        // No value means there is no task to await; the call is only counted.
        return std::nullopt;
    }
    std::optional<strell_core::engines::EngineTask> preload(std::string alias) override {
        std::lock_guard lk(st_->mu);
        st_->preloads.push_back(alias);
        return std::nullopt;
    }
    void set_routed_aliases(std::set<std::string>) override {}
    strell_core::engines::EngineHealth health(const std::vector<strell_core::state::Pipeline>& pipelines) override {
        std::lock_guard lk(st_->mu);
        ++st_->health_calls;
        strell_core::engines::EngineHealth h;
        h.kind = name_;
        h.running = st_->running;
        // An engine that is down reports no models, even though pipelines were asked about.
        if (st_->running)
            for (const auto& p : pipelines) h.models.push_back(strell_core::state::serving_alias(p));
        return h;
    }
    bool is_running() override {
        std::lock_guard lk(st_->mu);
        return st_->running;
    }
    bool is_idle() const override { return false; }
    bool held_while_running() override { return false; }
    boost::asio::awaitable<void> stop() override { return stop_body(st_); }

private:
    static strell_core::engines::EngineTask run_body(std::shared_ptr<FakeEngineState> st, std::size_t index, bool hold,
                                                     bool serves) {
        if (hold) {
            try {
                // Waits without holding mu; otherwise the test could not read the state while the
                // run is held.
                co_await st->release_run.notified();
            } catch (...) {
                // Cancelling the held run comes out of the wait as an exception. It is noted for
                // this run and passed on, so that whoever awaits the task still sees it.
                std::lock_guard lk(st->mu);
                st->runs_cut[index] = true;
                throw;
            }
        }
        std::lock_guard lk(st->mu);
        // A failing run leaves running as it was. That is how a test gets an engine that still
        // serves its old models after a new state has failed.
        if (st->run_error) co_return strell_core::unexpected(strell_core::CoreError::other(*st->run_error));
        st->running = serves;
        co_return strell_core::Result<void>{};
    }
    static boost::asio::awaitable<void> stop_body(std::shared_ptr<FakeEngineState> st) {
        bool hold = false;
        {
            std::lock_guard lk(st->mu);
            // Counted before the wait, so a test can tell that a stop has begun while it is still
            // held.
            ++st->stops;
            hold = st->hold_stop;
        }
        // The flag was copied under the lock, which is released by now. Clearing hold_stop later
        // doesn't free a stop already waiting here; that takes release_stop.
        if (hold) co_await st->release_stop.notified();
        std::lock_guard lk(st->mu);
        // The engine counts as running until a held stop is released.
        st->running = false;
    }

    std::string name_;
    std::string kind_;
    std::shared_ptr<FakeEngineState> st_;
};

// An installed language model (or speech model) set to serve.
inline strell_core::state::PipelineEntry served_model(const std::string& id, bool speech = false) {
    strell_core::state::PipelineEntry entry;
    if (speech) {
        strell_core::state::AudioTranscriber at;
        at.pipeline_id = id;
        at.model_name = id + ".bin";
        // The alias is the same as the id, so names in health reports can be compared directly
        // with pipeline ids.
        at.serving = strell_core::state::SttServing{id, {}, std::nullopt};
        entry.pipeline = at;
    } else {
        strell_core::state::LanguageModel lm;
        lm.pipeline_id = id;
        lm.model_name = id + ".gguf";
        lm.serving = strell_core::state::Serving{id, {}};
        entry.pipeline = lm;
    }
    entry.installed = true;
    return entry;
}

inline strell_core::state::DesiredState state_of(std::vector<strell_core::state::PipelineEntry> pipelines) {
    strell_core::state::DesiredState d;
    d.pipelines = std::move(pipelines);
    return d;
}

// The order of the members matters: worker comes after rt, clock and root, so it is destroyed
// before them, and its context points to the clock.
struct EngineWorkerBench : ::testing::Test {
    strell_core::runtime::Runtime rt{strell_core::runtime::RuntimeSettings{1, {}}};
    strell_core::runtime::ManualClock clock;
    TempDir root;
    std::shared_ptr<FakeEngineState> llm = std::make_shared<FakeEngineState>();
    std::shared_ptr<FakeEngineState> stt = std::make_shared<FakeEngineState>();
    // Empty until start() and again after a test resets it, so TearDown has to check it.
    std::optional<strell_core::daemon::EngineWorker> worker;
    // Set before start(): the worker starts its updater on this pool.
    strell_core::runtime::BlockingPool* updater_pool = nullptr;

    // A suite that needs just the language engine overrides this and calls start(false).
    void SetUp() override { start(); }

    void start(bool with_speech = true) {
        strell_core::engines::EngineList list;
        list.push_back(std::make_unique<FakeEngine>("llm", "language_model", llm));
        if (with_speech) list.push_back(std::make_unique<FakeEngine>("stt", "audio_transcriber", stt));
        auto client = strell_core::http::Client::create();
        // Only the sending half of this channel is kept. The bench reads outcomes from
        // worker->outcomes instead.
        strell_core::daemon::EngineContext ctx{root.path(), true, std::move(list), std::move(*client),
                                               strell_core::runtime::channel<strell_core::daemon::ModelJobOutcome>(1).first};
        ctx.clock = &clock;
        // A retry falls due when the test moves the clock past it.
        ctx.retry_timer = [this](strell_core::runtime::Clock::SteadyTime at) -> boost::asio::awaitable<void> {
            // Compares the manual clock with the due time every millisecond of real time. For a
            // retry due 2 s from now, advancing by 1 s keeps the loop going, and a further 1 s
            // ends it at the next tick.
            boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
            while (clock.now() < at) {
                tick.expires_after(std::chrono::milliseconds(1));
                co_await tick.async_wait(boost::asio::use_awaitable);
            }
        };
        ctx.pool = updater_pool;
        worker.emplace(strell_core::daemon::start_reconciler(rt.executor(), std::move(ctx)));
    }

    void TearDown() override {
        // Nothing may stay held: the engines' tasks end with the worker.
        llm->release_run.notify_one();
        stt->release_run.notify_one();
        {
            // Cleared before StopEngines is sent, so that the stop it causes doesn't wait; the
            // notify that follows is for a stop already waiting.
            std::lock_guard lk(llm->mu);
            llm->hold_stop = false;
        }
        llm->release_stop.notify_one();
        if (worker) {
            auto reply = strell_core::runtime::oneshot<strell_core::daemon::EnginesStopped>();
            // Waits for the reply only if the change was sent, since otherwise nobody would answer
            // it.
            if (send(strell_core::daemon::engine_change::StopEngines{std::move(reply.first)}) ==
                strell_core::daemon::EngineSend::sent)
                (void)rt.block_on(wait_reply(std::move(reply.second)));
        }
    }

    static boost::asio::awaitable<bool> wait_reply(
        strell_core::runtime::OneShotReceiver<strell_core::daemon::EnginesStopped> reply) {
        auto got = co_await reply.recv();
        // False when the receiver ended without an answer.
        co_return got.has_value();
    }

    strell_core::daemon::EngineSend send(strell_core::daemon::EngineChangeKind change) {
        // Goes through the worker's handle, so the worker must have been started and not reset.
        return strell_core::daemon::send_to_engine_worker(worker->handle, std::move(change));
    }

    // Several sends in one go: the worker sees them as one burst.
    void burst(std::function<void()> sends) {
        // The function is passed as a parameter and so lives in the coroutine's own frame. Nothing
        // suspends between the sends, so the single runtime thread can't run the worker in the
        // middle of them.
        rt.block_on([](std::function<void()> f) -> boost::asio::awaitable<void> {
            f();
            co_return;
        }(std::move(sends)));
    }

    static strell_core::daemon::engine_change::Apply apply(const strell_core::state::DesiredState& d,
                                                            std::optional<std::string> command_id = std::nullopt,
                                                            std::optional<std::string> kind = std::nullopt) {
        return {strell_core::daemon::share_desired(d), "done", std::move(command_id), std::nullopt, std::move(kind)};
    }
    static strell_core::daemon::engine_change::Refresh refresh(const strell_core::state::DesiredState& d) {
        return {strell_core::daemon::share_desired(d)};
    }

    // Waits (briefly, for real) until `done` holds.
    bool eventually(const std::function<bool()>& done) {
        // A limit in real time, whatever the manual clock says. The condition is polled every 2 ms
        // on the test's thread, so it has to do its own locking, as read() does.
        const strell_test_support::Deadline until(std::chrono::seconds(20));
        while (!done()) {
            if (until.passed()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // The next outcome the worker sends; none within a few seconds.
    std::optional<strell_core::daemon::ModelJobOutcome> next_outcome() {
        return rt.block_on(next_outcome_of(&worker->outcomes));
    }
    static boost::asio::awaitable<std::optional<strell_core::daemon::ModelJobOutcome>> next_outcome_of(
        strell_core::daemon::JobOutcomeReceiver* rx) {
        using namespace boost::asio::experimental::awaitable_operators;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(20));
        // Whichever finishes first wins: index 0 is the outcome and index 1 the timer, which is
        // why the wait ends after 20 s of real time.
        auto got = co_await (rx->recv() || timer.async_wait(boost::asio::use_awaitable));
        if (got.index() == 1) co_return std::nullopt;
        co_return std::move(std::get<0>(got));
    }

    // Outcomes up to and including the n-th JobFinished.
    std::vector<strell_core::daemon::ModelJobOutcome> outcomes_until_finished(std::size_t n) {
        std::vector<strell_core::daemon::ModelJobOutcome> out;
        std::size_t finished = 0;
        // With n = 2 and the outcomes Downloaded, JobFinished, Downloaded, JobFinished, all four
        // are returned in that order.
        while (finished < n) {
            auto next = next_outcome();
            if (!next) {
                // Marks the test as failed without leaving it, so the caller gets the outcomes
                // collected so far and must not count on n of them.
                ADD_FAILURE() << "no JobFinished within the wait";
                break;
            }
            // Looked at before the move on the next line, which leaves the content of next
            // unspecified.
            if (std::holds_alternative<strell_core::daemon::job_outcome::JobFinished>(*next)) ++finished;
            out.push_back(std::move(*next));
        }
        return out;
    }
};

}  // namespace strell_test_support
