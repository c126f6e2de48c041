// The engine worker over fake engines: admission and permits, bursts of
// changes folded into one generation, where each kind of change goes, the
// job answers with the engines' errors, and its end.

#include "core/daemon/engines/reconciler.hpp"

#include <gtest/gtest.h>

#include "core/daemon/engines/engine_jobs.hpp"
#include "core/runtime/spawn.hpp"
#include "tests/core/daemon/engines/engine_worker_fixture.hpp"

namespace strell_core::daemon {
namespace {

namespace change = engine_change;
using strell_test_support::EngineWorkerBench;
using strell_test_support::served_model;
using strell_test_support::state_of;

using Runs = std::vector<std::vector<std::string>>;

// Moves each JobFinished out but leaves its entry in `outcomes`, in a moved-from state. Positions
// therefore stay valid, and a caller can still index the vector for the health list next to an
// answer.
std::vector<job_outcome::JobFinished> finished_of(std::vector<ModelJobOutcome>& outcomes) {
    std::vector<job_outcome::JobFinished> out;
    for (auto& o : outcomes)
        if (auto* f = std::get_if<job_outcome::JobFinished>(&o)) out.push_back(std::move(*f));
    return out;
}

using ReconcilerTest = EngineWorkerBench;

TEST_F(ReconcilerTest, ABurstOfAppliesIsOneGenerationOfTheLastStateWithAnAnswerEach) {
    burst([&] {
        EXPECT_EQ(send(apply(state_of({served_model("a")}), "c1")), EngineSend::sent);
        EXPECT_EQ(send(apply(state_of({served_model("b")}), "c2")), EngineSend::sent);
        EXPECT_EQ(send(apply(state_of({served_model("c")}), "c3")), EngineSend::sent);
        // Each of the three applies carries a command id and so holds one permit, still taken
        // while the burst is being queued.
        EXPECT_EQ(worker->handle.permits.available(), kEngineChangePermits - 3);
    });
    auto outcomes = outcomes_until_finished(3);
    // A set, because the test asks for one answer per command and not for an order among them.
    std::set<std::string> ids;
    for (const auto& f : finished_of(outcomes)) {
        ASSERT_TRUE(f.command_id);
        ids.insert(*f.command_id);
        EXPECT_EQ(f.output, "done");
        EXPECT_FALSE(f.error);
    }
    EXPECT_EQ(ids, (std::set<std::string>{"c1", "c2", "c3"}));
    // A single run with "c" alone: the states with "a" and "b" were replaced before the engine was
    // given them.
    EXPECT_EQ(llm->read(&strell_test_support::FakeEngineState::runs), (Runs{{"c"}}));
    // Each answer comes after a fresh health list, which shows the state applied.
    ASSERT_TRUE(std::holds_alternative<job_outcome::EngineStatuses>(outcomes.front()));
    // The last outcome is the third answer, so the one before it is the health list sent ahead of
    // that answer.
    const auto& last_list = std::get<job_outcome::EngineStatuses>(outcomes[outcomes.size() - 2]).engines;
    ASSERT_EQ(last_list.size(), 1u);
    EXPECT_EQ(last_list[0].models, (std::vector<std::string>{"c"}));
    // Polled, since the permits may come back a little after the test has received the answers.
    EXPECT_TRUE(eventually([&] { return worker->handle.permits.available() == kEngineChangePermits; }));
}

TEST_F(ReconcilerTest, ARefreshBehindAnApplyIsDroppedAndWhatFollowsItIsHandledNext) {
    {
        // The worker's side uses the fake engine's state too, so the test changes it under the
        // engine's mutex.
        std::lock_guard lk(llm->mu);
        llm->run_error = "boom";  // a refresh would repair at once
    }
    const auto desired = state_of({served_model("a")});
    burst([&] {
        send(apply(desired));
        send(refresh(desired));
        // Queued behind the refresh on purpose: dropping the refresh must not lose the change that
        // comes after it.
        send(change::LoadAhead{"a"});
    });
    // The barrier goes in once the burst is taken, or a slow worker would
    // fold the first Apply into it.
    ASSERT_TRUE(eventually([&] { return !llm->read(&strell_test_support::FakeEngineState::runs).empty(); }));
    send(apply(state_of({}), "barrier"));
    outcomes_until_finished(1);
    // One run for the Apply and one for the barrier: no repair for the refresh.
    EXPECT_EQ(llm->read(&strell_test_support::FakeEngineState::runs), (Runs{{"a"}, {}}));
    // LoadAhead carries a model name and no engine, so both engines are asked, even though "a" was
    // applied as the language engine's model.
    EXPECT_EQ(llm->read(&strell_test_support::FakeEngineState::preloads), (std::vector<std::string>{"a"}));
    EXPECT_EQ(stt->read(&strell_test_support::FakeEngineState::preloads), (std::vector<std::string>{"a"}));
}

TEST_F(ReconcilerTest, PermitsAreTakenOnlyByChangesSomebodyWaitsFor) {
    // An Apply nobody waits for takes none and gets no answer: the only
    // answer is the one that follows it.
    burst([&] {
        // No command id is given, so the count checked next is still the full
        // kEngineChangePermits.
        send(apply(state_of({served_model("a")})));
        EXPECT_EQ(worker->handle.permits.available(), kEngineChangePermits);
        send(apply(state_of({served_model("a")}), "after"));
    });
    auto outcomes = outcomes_until_finished(1);
    EXPECT_EQ(finished_of(outcomes).front().command_id, "after");

    // A held permit that the change doesn't need goes back before queueing.
    auto spare = worker->handle.permits.try_acquire();
    ASSERT_TRUE(spare);
    EXPECT_EQ(send_to_engine_worker_with_permit(worker->handle, apply(state_of({})), std::move(*spare)),
              EngineSend::sent);
    // Checked without polling: the spare permit must be back by the time the send returns.
    EXPECT_EQ(worker->handle.permits.available(), kEngineChangePermits);

    // With every permit held, a removal is refused and a refresh still admitted.
    std::vector<runtime::Semaphore::Permit> held;
    while (auto p = worker->handle.permits.try_acquire()) held.push_back(std::move(*p));
    // Getting the full number also shows that the steps above left no permit taken.
    ASSERT_EQ(held.size(), kEngineChangePermits);
    // The removal carries the command id "c9", so somebody waits for its answer and it needs a
    // permit.
    change::Unload unload{share_desired(state_of({})), "a", "a.gguf", "removed", "c9", std::nullopt};
    EXPECT_EQ(send(std::move(unload)), EngineSend::no_permit);
    EXPECT_EQ(send(refresh(state_of({}))), EngineSend::sent);
}

TEST_F(ReconcilerTest, ChangesReachOnlyTheEnginesTheyName) {
    burst([&] {
        // Neither "gpu" nor "image_classifier" names one of the two fake engines, so these two
        // changes must leave no trace; only "audio_transcriber" reaches the speech engine.
        send(change::RestartEngine{share_desired(state_of({})), "gpu"});
        send(change::FetchEngine{"image_classifier"});
        send(change::FetchEngine{"audio_transcriber"});
        // The barrier is last in the queue, so its answer shows that the changes before it were
        // taken. Without it the zero counts below could pass simply because nothing had been
        // handled yet.
        send(apply(state_of({}), "barrier"));
    });
    outcomes_until_finished(1);
    EXPECT_EQ(llm->read(&strell_test_support::FakeEngineState::stops), 0u);
    EXPECT_EQ(stt->read(&strell_test_support::FakeEngineState::stops), 0u);
    EXPECT_EQ(llm->read(&strell_test_support::FakeEngineState::fetches), 0u);
    EXPECT_EQ(stt->read(&strell_test_support::FakeEngineState::fetches), 1u);
}

TEST_F(ReconcilerTest, AJobWaitsForTheEnginesOfItsKindAndJoinsTheirErrors) {
    struct Case {
        std::optional<std::string> kind;
        std::optional<std::string> llm_error;
        std::optional<std::string> stt_error;
        bool stt_holds;  // the speech engine's run doesn't end
        std::optional<std::string> answer;
    };
    // With no kind, or a kind neither engine has, the job waits for both: errors "x" and "y" give
    // "llm: x; stt: y", while a lone "x" stays without a prefix. The language_model row holds the
    // speech run open, so it passes only if the answer doesn't wait for that engine, and "y" stays
    // out of it.
    const std::vector<Case> cases{
        {std::nullopt, "x", "y", false, "llm: x; stt: y"},
        {std::nullopt, "x", std::nullopt, false, "x"},
        {"language_model", "x", "y", true, "x"},
        {"image_classifier", "x", "y", false, "llm: x; stt: y"},
        {"audio_transcriber", std::nullopt, std::nullopt, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind.value_or("no kind"));
        {
            std::lock_guard lk(llm->mu);
            llm->run_error = c.llm_error;
        }
        {
            std::lock_guard lk(stt->mu);
            stt->run_error = c.stt_error;
            stt->hold_runs = c.stt_holds;
        }
        // The state holds a model for each engine, the `true` marking the speech one, so both have
        // something to run in every case.
        send(apply(state_of({served_model("m"), served_model("s", true)}), "c", c.kind));
        auto outcomes = outcomes_until_finished(1);
        EXPECT_EQ(finished_of(outcomes).front().error, c.answer);
        {
            std::lock_guard lk(stt->mu);
            // Cleared before the notification below, so a held run that wakes finds it false and
            // ends. Otherwise the held case would block the speech engine for the cases after it.
            stt->hold_runs = false;
        }
        stt->release_run.notify_one();
    }
}

TEST_F(ReconcilerTest, AnEngineWithNothingRunningAndNoModelsLeavesTheHealthList) {
    send(apply(state_of({served_model("m"), served_model("s", true)}), "up"));
    auto up = outcomes_until_finished(1);
    // The answer is the last outcome, so the list just before it shows the state that was applied.
    const auto& both = std::get<job_outcome::EngineStatuses>(up[up.size() - 2]).engines;
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].kind, "llm");

    // Leaves out "m", the language engine's only model, so that engine has nothing left to list.
    send(apply(state_of({served_model("s", true)}), "down"));
    auto down = outcomes_until_finished(1);
    const auto& left = std::get<job_outcome::EngineStatuses>(down[down.size() - 2]).engines;
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].kind, "stt");
}

TEST_F(ReconcilerTest, AfterStopEnginesTheQueueIsClosed) {
    // The sending half travels inside the change and the test waits on the other half, so the stop
    // counts can be read without polling once the reply is in.
    auto reply = runtime::oneshot<EnginesStopped>();
    ASSERT_EQ(send(change::StopEngines{std::move(reply.first)}), EngineSend::sent);
    EXPECT_TRUE(rt.block_on(wait_reply(std::move(reply.second))));
    EXPECT_EQ(llm->read(&strell_test_support::FakeEngineState::stops), 1u);
    EXPECT_EQ(stt->read(&strell_test_support::FakeEngineState::stops), 1u);
    // A refresh needs no permit, so this refusal can come only from the closed queue.
    EXPECT_EQ(send(refresh(state_of({}))), EngineSend::closed);
    change::Unload unload{share_desired(state_of({})), "a", "a.gguf", "removed", "c9", std::nullopt};
    EXPECT_EQ(send(std::move(unload)), EngineSend::closed);
    // The refused removal must not keep a permit, or the count would be one short.
    EXPECT_EQ(worker->handle.permits.available(), kEngineChangePermits);
    worker.reset();
}

TEST_F(ReconcilerTest, DroppingEverySenderStopsEveryEngine) {
    // Overwriting the handle's sender drops the old one without a StopEngines being sent. The new
    // sender belongs to a fresh channel whose receiving half is discarded at once.
    worker->handle.changes = runtime::unbounded_channel<EngineChange>().first;
    EXPECT_TRUE(eventually([&] {
        return llm->read(&strell_test_support::FakeEngineState::stops) == 1 &&
               stt->read(&strell_test_support::FakeEngineState::stops) == 1;
    }));
    worker.reset();
}

TEST_F(ReconcilerTest, AnUpdateWithTheUpdaterStoppedIsAnsweredAsFailed) {
    // The null pointer stands in the place of the control client: the request is answered as
    // failed without one.
    ASSERT_EQ(send(change::AgentUpdate{"u1", nullptr, true}), EngineSend::sent);
    auto outcomes = outcomes_until_finished(1);
    auto finished = finished_of(outcomes).front();
    EXPECT_EQ(finished.command_id, "u1");
    EXPECT_EQ(finished.error, "Strell's updater has stopped; restart Strell");
    // A failed update gives its permit back just as a finished job does.
    EXPECT_TRUE(eventually([&] { return worker->handle.permits.available() == kEngineChangePermits; }));
}

// The publisher sends once per change of the table, and never for a write
// that changes nothing.
TEST(EngineHealthPublisher, SendsOncePerChange) {
    runtime::Runtime rt{runtime::RuntimeSettings{1, {}}};
    auto table = std::make_shared<HealthTable>();
    auto channel = runtime::channel<ModelJobOutcome>(kJobOutcomeCapacity);
    runtime::Watch<bool> stop(false);
    runtime::spawn(rt.executor(), "publisher", publish_engine_statuses(table, channel.first, stop));
    engines::EngineHealth llm{"llm", true, {"m"}, {}, {}, std::nullopt, {}, std::nullopt};
    engines::EngineHealth stt{"stt", true, {"s"}, {}, {}, std::nullopt, {}, std::nullopt};
    auto next = [&] { return rt.block_on(EngineWorkerBench::next_outcome_of(&channel.second)); };

    EXPECT_TRUE(table->set(0, llm));
    auto first = next();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<job_outcome::EngineStatuses>(*first).engines.size(), 1u);
    // An equal write returns false and must send nothing. If it did send, the next outcome could
    // be a list of one engine instead of the two expected after the speech engine is set.
    EXPECT_FALSE(table->set(0, llm));
    EXPECT_TRUE(table->set(1, stt));
    auto second = next();
    ASSERT_TRUE(second);
    EXPECT_EQ(std::get<job_outcome::EngineStatuses>(*second).engines.size(), 2u);
    // Tells the publisher to end while the table, the channel and the runtime still exist.
    stop.send(true);
}

}  // namespace
}  // namespace strell_core::daemon
