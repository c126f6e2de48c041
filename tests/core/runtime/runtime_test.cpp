/*
 * Checks the worker threads of a Runtime and the ways work gets onto them. Tests enter through
 * block_on, which waits for a coroutine and passes back its result or exception, or post straight
 * to the executor. The block_on task runs on a strand, so its parallel branches take turns, while
 * work posted to the pool runs on several workers at once. The later tests cover what must fail or
 * survive: nested block_on, stop() during a wait, and a handler that throws.
 */
#include "core/runtime/runtime.hpp"

#include "core/log/capture.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/pool_executor.hpp"
#include "tests/core/runtime/harness.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace strell_core::runtime {
namespace {

using namespace runtime_test;

TEST(Runtime, WorkerThreadsFollowTheProcessorCountUpToFour) {
    // A count of 0 is what hardware_concurrency() reports when it can't tell, and gives 4 workers.
    // 3 gives 3, and 64 is capped at 4.
    const std::pair<unsigned, std::size_t> cases[] = {{0, 4}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 4}, {64, 4}};
    for (auto [logical, workers] : cases) EXPECT_EQ(worker_threads_for(logical), workers) << logical << " processors";
    Runtime rt;
    EXPECT_EQ(rt.worker_count(), worker_threads_for(std::thread::hardware_concurrency()));
}

TEST(Runtime, BlockOnReturnsTheResultOrRethrows) {
    Runtime rt({.worker_threads = 2, .blocking = {}});
    EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> {
        co_await sleep_for(1ms);
        co_return 42;
    }()),
              42);
    // This task finishes without suspending, and its move-only result must be moved out to the
    // caller, not copied.
    auto owned = rt.block_on([]() -> asio::awaitable<std::unique_ptr<int>> { co_return std::make_unique<int>(5); }());
    EXPECT_EQ(*owned, 5);
    EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("failed");
    }()),
                 std::runtime_error);
    // Blocking work goes to the runtime's pool.
    auto& pool = rt.blocking();
    EXPECT_EQ(rt.block_on(pool.run([] { return 9; })), 9);
}

// Holds each task until `n` tasks are inside at once, which only happens when
// `n` threads run them.
struct Rendezvous {
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0;
    std::set<std::thread::id> threads;
    // The count never goes down, so a task that wakes late still sees `n` reached. If too few
    // threads arrive, the wait ends after kLimit with false, and the test fails instead of
    // hanging.
    bool arrive(int n) {
        std::unique_lock lk(mu);
        ++inside;
        threads.insert(std::this_thread::get_id());
        cv.notify_all();
        return cv.wait_for(lk, kLimit, [&] { return inside >= n; });
    }
};

TEST(Runtime, RunsTasksOnAllItsWorkersAtOnce) {
    Runtime rt({.worker_threads = 4, .blocking = {}});
    Rendezvous meet;
    auto all_met = rt.block_on([](Runtime& rt, Rendezvous& meet) -> asio::awaitable<bool> {
        // One slot for each of the four tasks, because try_send doesn't wait for room and its
        // result is ignored here.
        auto [tx, rx] = channel<bool>(4);
        for (int i = 0; i < 4; ++i)
            asio::post(rt.executor(), [&meet, tx] { tx.try_send(meet.arrive(4)); });
        { auto drop = std::move(tx); }
        // With this sender dropped, the channel closes once the four tasks have let go of their
        // copies, and that ends the loop.
        bool all = true;
        while (auto ok = co_await rx.recv()) all = all && *ok;
        co_return all;
    }(rt, meet));
    EXPECT_TRUE(all_met);
    // No lock is needed to read the set: each arrive() returned before its result came through the
    // channel.
    EXPECT_EQ(meet.threads.size(), 4u);
}

// Each branch marks itself inside, stays a moment, and yields to the other:
// on the runtime's bare executor the two would overlap on two workers, and
// the one that finishes first would cancel the other from beside it.
asio::awaitable<void> take_turns(std::atomic<int>& inside, std::atomic<bool>& overlapped) {
    for (int round = 0; round < 2000; ++round) {
        // fetch_add returns the count from before the call: 0 means this branch is alone, 1 means
        // the other is inside too.
        if (inside.fetch_add(1) != 0) overlapped = true;
        // Lingering here widens the window in which an overlap would show.
        for (int spin = 0; spin < 50; ++spin) std::this_thread::yield();
        inside.fetch_sub(1);
        // Without an executor argument, post resumes on the coroutine's own executor, here the
        // strand, and lets the other branch in between rounds.
        co_await asio::post(asio::use_awaitable);
    }
}

TEST(Runtime, BlockOnRunsItsRacedBranchesOneAtATime) {
    Runtime rt({.worker_threads = 4, .blocking = {}});
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    rt.block_on([](std::atomic<int>& inside, std::atomic<bool>& overlapped) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto one = take_turns(inside, overlapped);
        auto other = take_turns(inside, overlapped);
        co_await (std::move(one) && std::move(other));
    }(inside, overlapped));
    EXPECT_FALSE(overlapped);
}

// The block_on task runs on a strand; what it starts from the executor under
// that strand runs beside it rather than queued behind it.
TEST(Runtime, TheBlockOnTaskFindsThePoolUnderItsStrand) {
    Runtime rt({.worker_threads = 4, .blocking = {}});
    bool on_strand = false, unwrapped = false;
    rt.block_on([](bool& on_strand, bool& unwrapped) -> asio::awaitable<void> {
        const auto here = co_await asio::this_coro::executor;
        // target() gives null unless the executor holds exactly the type asked for, so this tells
        // a strand from the bare io_context executor.
        on_strand = here.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
        const auto pool = pool_executor(here);
        unwrapped = pool.target<asio::io_context::executor_type>() != nullptr;
    }(on_strand, unwrapped));
    EXPECT_TRUE(on_strand);
    EXPECT_TRUE(unwrapped);
}

TEST(Runtime, BlockOnFromAWorkerIsRefused) {
    // With one worker, an inner block_on that waited would occupy the only thread able to run its
    // task. The inner call throws instead, and the outer one rethrows that to the test.
    Runtime rt({.worker_threads = 1, .blocking = {}});
    EXPECT_THROW(rt.block_on([](Runtime& rt) -> asio::awaitable<void> {
        rt.block_on([]() -> asio::awaitable<void> { co_return; }());
        co_return;
    }(rt)),
                 std::logic_error);
}

TEST(Runtime, StopEndsTheWorkersAndAbandonsPendingTasks) {
    auto [tx, rx] = channel<int>(1);
    auto rt = std::make_unique<Runtime>(RuntimeSettings{.worker_threads = 2, .blocking = {}});
    // The receiver is passed as a parameter so that it lives in the coroutine's frame. A capture
    // would die with the lambda object at the end of this statement, while the task is still
    // parked.
    auto parked = start(rt->executor(), [](Receiver<int> rx) -> asio::awaitable<std::optional<int>> {
        co_return co_await rx.recv();
    }(std::move(rx)));

    // A block_on waiting when stop() comes is released with an error.
    std::atomic<bool> waiting{false};
    // This thread is about to block, so another has to call stop(). It waits for the flag, which
    // the task sets once it runs, so that stop() meets a block_on already in progress.
    std::thread stopper([&] {
        if (eventually([&] { return waiting.load(); })) rt->stop();
    });
    EXPECT_THROW(rt->block_on([](std::atomic<bool>& waiting) -> asio::awaitable<void> {
        waiting = true;
        co_await sleep_for(std::chrono::hours(1));
    }(waiting)),
                 std::runtime_error);
    stopper.join();
    rt->stop();  // again: nothing happens
    // A block_on begun after stop() is a logic_error, unlike the runtime_error for one that stop()
    // interrupts.
    EXPECT_THROW(rt->block_on([]() -> asio::awaitable<void> { co_return; }()), std::logic_error);
    // stop() leaves the parked task suspended, neither finished nor failed; its frame still owns
    // the receiver until the runtime is destroyed.
    EXPECT_FALSE(parked->done);
    rt.reset();
    EXPECT_TRUE(tx.is_closed()) << "destroying the runtime destroyed the parked task and its receiver";
}

TEST(Runtime, AWorkerSurvivesAHandlerThatThrows) {
    log::Capture logs{"strell_core::runtime"};
    Runtime rt({.worker_threads = 1, .blocking = {}});
    asio::post(rt.executor(), [] { throw std::runtime_error("boom"); });
    ASSERT_TRUE(logs.wait_for("task failed")) << logs.text();
    EXPECT_TRUE(logs.contains(log::Level::Error, "task failed", {{"error", "boom"}})) << logs.text();
    // The only worker has met the exception by now, so this returns only if tasks are still being
    // served.
    EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return 1; }()), 1);
}

}  // namespace
}  // namespace strell_core::runtime
