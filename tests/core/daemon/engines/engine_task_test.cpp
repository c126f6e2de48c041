// One engine's supervision on a manual clock: the growing waits between
// starts of an engine that keeps dying, the reset after a healthy run, a
// requested restart, new states during a start, and shutdown during one.

#include "core/daemon/engines/engine_task.hpp"

#include <gtest/gtest.h>

#include "core/log/capture.hpp"
#include "tests/core/daemon/engines/engine_worker_fixture.hpp"

namespace strell_core::daemon {
namespace {

namespace change = engine_change;
using namespace std::chrono_literals;
using strell_test_support::EngineWorkerBench;
using strell_test_support::FakeEngineState;
using strell_test_support::served_model;
using strell_test_support::state_of;

// Whether the answer is there already, without waiting for it.
boost::asio::awaitable<bool> answered_now(std::shared_ptr<runtime::OneShotReceiver<EnginesStopped>> reply) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(0));
    auto first = co_await (reply->recv() || timer.async_wait(boost::asio::use_awaitable));
    co_return first.index() == 0;
}

struct EngineTaskTest : EngineWorkerBench {
    log::Capture logs{std::string(kEngineTaskTarget)};
    state::DesiredState desired = state_of({served_model("m")});

    void SetUp() override { start(false); }

    std::size_t runs() { return llm->read(&FakeEngineState::runs).size(); }
    std::size_t passes() { return llm->read(&FakeEngineState::health_calls); }
    void die() {
        std::lock_guard lk(llm->mu);
        llm->running = false;
    }
    // One refresh, and the pass that checks it.
    void refresh_now() {
        const std::size_t before = passes();
        send(refresh(desired));
        ASSERT_TRUE(eventually([&] { return passes() > before; }));
    }
    std::vector<std::string> waits_logged() {
        std::vector<std::string> out;
        for (const auto& e : logs.events())
            if (e.message == "engine stopped right after starting; trying again after a wait")
                for (const auto& f : e.fields)
                    if (f.first == "wait") out.push_back(f.second);
        return out;
    }
};

TEST_F(EngineTaskTest, AnEngineThatKeepsDyingIsTriedAgainAfterGrowingWaits) {
    refresh_now();
    ASSERT_EQ(runs(), 1u);
    const std::vector<std::chrono::seconds> waits{2s, 4s, 8s, 16s, 30s, 30s};
    for (const auto wait : waits) {
        SCOPED_TRACE(wait.count());
        const std::size_t started = runs();
        clock.advance(3s);
        die();
        refresh_now();
        EXPECT_EQ(runs(), started);
        clock.advance(wait - 1s);
        refresh_now();
        EXPECT_EQ(runs(), started) << "tried before the wait was over";
        // Tried when the wait it logged is over, not at some later refresh
        // (the pass done before the next look).
        const std::size_t checked = passes();
        clock.advance(1s);
        EXPECT_TRUE(eventually([&] { return runs() == started + 1 && passes() > checked; }));
    }
    EXPECT_EQ(waits_logged(), (std::vector<std::string>{"2s", "4s", "8s", "16s", "30s", "30s"}));

    // Up for 15 s: the count starts again, and a death is repaired at once.
    clock.advance(15s);
    refresh_now();
    die();
    const std::size_t before = runs();
    const std::size_t warned = logs.count("engine was down and has been started again");
    refresh_now();
    EXPECT_EQ(runs(), before + 1);
    EXPECT_EQ(logs.count("engine was down and has been started again"), warned + 1);
    clock.advance(3s);
    die();
    refresh_now();
    EXPECT_EQ(waits_logged().back(), "2s");
}

TEST_F(EngineTaskTest, ARequestedRestartIsLoggedAsSuch) {
    refresh_now();
    const std::size_t before = passes();
    send(change::RestartEngine{share_desired(desired), "llm"});
    ASSERT_TRUE(eventually([&] { return passes() > before; }));
    EXPECT_EQ(llm->read(&FakeEngineState::stops), 1u);
    EXPECT_EQ(runs(), 2u);
    EXPECT_TRUE(logs.contains(log::Level::Info, "engine started again", {{"engine", "llm"}})) << logs.text();
    EXPECT_EQ(logs.count("engine was down and has been started again"), 1u);  // the first start only
}

// A new state that fails while the engine goes on running the old one (its
// configuration couldn't be written, say) is tried again at the next refresh,
// after the wait of a failed repair when that fails too.
TEST_F(EngineTaskTest, AStateThatFailedWhileTheEngineRanIsTriedAgain) {
    refresh_now();
    ASSERT_EQ(runs(), 1u);
    const state::DesiredState two = state_of({served_model("m"), served_model("n")});
    desired = two;
    {
        std::lock_guard lk(llm->mu);
        llm->run_error = "io: Is a directory";
    }
    // The apply's health report comes after its log line: waited for too, so
    // that it isn't taken for the pass of the refresh below.
    const std::size_t before_apply = passes();
    send(apply(two));
    ASSERT_TRUE(eventually([&] { return runs() == 2; }));
    ASSERT_TRUE(eventually([&] { return logs.count("engine not reconciled") == 1 && passes() > before_apply; }));
    ASSERT_TRUE(llm->read(&FakeEngineState::running));

    refresh_now();
    EXPECT_EQ(runs(), 3u);
    EXPECT_EQ(logs.count("engine repair failed"), 1u);
    clock.advance(1s);
    refresh_now();
    EXPECT_EQ(runs(), 3u) << "tried before the wait was over";

    {
        std::lock_guard lk(llm->mu);
        llm->run_error.reset();
    }
    clock.advance(1s);
    refresh_now();
    ASSERT_EQ(runs(), 4u);
    EXPECT_EQ(llm->read(&FakeEngineState::runs).back(), (std::vector<std::string>{"m", "n"}));
    EXPECT_TRUE(logs.contains(log::Level::Info, "engine has the models it was without", {{"engine", "llm"}}))
        << logs.text();
    // Reconciled: the running engine is left alone again.
    refresh_now();
    EXPECT_EQ(runs(), 4u);
}

TEST_F(EngineTaskTest, ANewStateDuringAStartWaitsUnlessItLeavesNothing) {
    {
        std::lock_guard lk(llm->mu);
        llm->hold_runs = true;
    }
    send(apply(state_of({served_model("a")})));
    ASSERT_TRUE(eventually([&] { return runs() == 1; }));
    send(apply(state_of({served_model("b")})));
    EXPECT_EQ(runs(), 1u);
    llm->release_run.notify_one();
    ASSERT_TRUE(eventually([&] { return runs() == 2; }));
    EXPECT_EQ(llm->read(&FakeEngineState::runs_cut), (std::vector<bool>{false, false}));

    // The second start is still held: a state without models ends it.
    send(apply(state_of({})));
    ASSERT_TRUE(eventually([&] { return runs() == 3; }));
    EXPECT_EQ(llm->read(&FakeEngineState::runs_cut), (std::vector<bool>{false, true, false}));
    EXPECT_EQ(llm->read(&FakeEngineState::runs).back(), std::vector<std::string>{});
}

TEST_F(EngineTaskTest, ShutdownDuringAStartEndsItAndWaitsForStop) {
    {
        std::lock_guard lk(llm->mu);
        llm->hold_runs = true;
        llm->hold_stop = true;
    }
    send(apply(desired));
    ASSERT_TRUE(eventually([&] { return runs() == 1; }));
    auto reply = runtime::oneshot<EnginesStopped>();
    send(change::StopEngines{std::move(reply.first)});
    ASSERT_TRUE(eventually([&] { return llm->read(&FakeEngineState::stops) == 1; }));
    EXPECT_EQ(llm->read(&FakeEngineState::runs_cut), std::vector<bool>{true});
    auto waiting = std::make_shared<runtime::OneShotReceiver<EnginesStopped>>(std::move(reply.second));
    // Not answered while stop is under way.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(rt.block_on(answered_now(waiting)));
    llm->release_stop.notify_one();
    EXPECT_TRUE(rt.block_on(wait_reply(std::move(*waiting))));
    worker.reset();
}

TEST(RetryWait, DoublesUpToThirtySeconds) {
    const std::vector<std::pair<std::uint32_t, std::chrono::seconds>> table{
        {0, 1s}, {1, 2s}, {2, 4s}, {3, 8s}, {4, 16s}, {5, 30s}, {6, 30s}, {40, 30s}};
    for (const auto& [n, wait] : table) EXPECT_EQ(retry_wait(n), wait) << n;
}

}  // namespace
}  // namespace strell_core::daemon
