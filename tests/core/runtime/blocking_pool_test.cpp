/*
 * Checks the pool that runs blocking jobs away from the threads driving coroutines. run() gives an
 * awaitable that brings a job's result or exception back to its caller, and detach() starts a job
 * nobody waits for. Gate holds jobs inside the pool so that a test can look at thread counts and
 * queued work at a known moment. The order is to wait until the jobs are inside, look, open the
 * gate, and then wait for them to end.
 */
#include "core/runtime/blocking_pool.hpp"

#include "core/log/capture.hpp"
#include "tests/core/runtime/harness.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace strell_core::runtime {
namespace {

using namespace runtime_test;

// Holds blocking jobs until opened, and counts how many are held at once.
class Gate {
public:
    // The wait is bounded by kLimit, so a gate left closed doesn't hold a job for good. Waiting
    // releases the mutex, which lets other jobs enter and be counted.
    void pass() {
        std::unique_lock lk(mu_);
        ++inside_;
        most_ = std::max(most_, inside_);
        cv_.notify_all();
        cv_.wait_for(lk, kLimit, [&] { return open_; });
        --inside_;
    }
    void open() {
        std::lock_guard lk(mu_);
        open_ = true;
        // Jobs at the gate and a test in wait_inside() share one condition variable, so waking a
        // single waiter could pick the wrong one.
        cv_.notify_all();
    }
    // False means the limit passed first. It counts the jobs inside at this moment, so it belongs
    // before open().
    bool wait_inside(int n) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, kLimit, [&] { return inside_ >= n; });
    }
    int most() {
        std::lock_guard lk(mu_);
        return most_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int inside_ = 0, most_ = 0;
    bool open_ = false;
};

TEST(BlockingPool, ReturnsResultsAndExceptionsToTheCaller) {
    Threads threads(2);
    BlockingPool pool;
    EXPECT_EQ(pool.thread_count(), 0u) << "threads start on demand";
    EXPECT_EQ(threads.run(pool.run([] { return std::string("done"); })), "done");
    auto owned = threads.run(pool.run([] { return std::make_unique<int>(7); }));
    EXPECT_EQ(*owned, 7);
    int side = 0;
    threads.run(pool.run([&side] { side = 1; }));
    EXPECT_EQ(side, 1);
    EXPECT_THROW(threads.run(pool.run([]() -> int { throw std::runtime_error("disk on fire"); })),
                 std::runtime_error);
}

TEST(BlockingPool, JobsRunOffTheRuntimeThreads) {
    // With a single runtime thread, a job that blocked it would keep the coroutine below from
    // finishing.
    Threads threads(1);
    BlockingPool pool;
    Gate gate;
    std::vector<std::shared_ptr<Outcome<std::thread::id>>> jobs;
    for (int i = 0; i < 3; ++i)
        jobs.push_back(start(threads.io, pool.run([&gate] {
            gate.pass();
            return std::this_thread::get_id();
        })));
    ASSERT_TRUE(gate.wait_inside(3)) << "each blocked job needs its own pool thread";
    // The only runtime thread is free while all three jobs block.
    auto io_thread = threads.run([]() -> asio::awaitable<std::thread::id> {
        co_await sleep_for(1ms);
        co_return std::this_thread::get_id();
    }());
    gate.open();
    ASSERT_TRUE(eventually([&] {
        for (auto& j : jobs)
            if (!j->done) return false;
        return true;
    }));
    for (auto& j : jobs) {
        ASSERT_TRUE(j->succeeded());
        EXPECT_NE(*j->value, io_thread);
    }
}

TEST(BlockingPool, StaysWithinItsCapAndQueuesTheRest) {
    Threads threads(2);
    // With a cap of 2 and six jobs, two stand at the gate and four wait. The idle time of 10
    // seconds is meant to outlast the test, so both threads are still there at the last count.
    BlockingPool pool({.max_threads = 2, .idle_timeout = std::chrono::milliseconds(10'000)});
    Gate gate;
    std::vector<std::shared_ptr<Outcome<void>>> jobs;
    for (int i = 0; i < 6; ++i) jobs.push_back(start(threads.io, pool.run([&gate] { gate.pass(); })));
    ASSERT_TRUE(gate.wait_inside(2));
    EXPECT_EQ(pool.thread_count(), 2u);
    gate.open();
    ASSERT_TRUE(eventually([&] {
        for (auto& j : jobs)
            if (!j->done) return false;
        return true;
    }));
    EXPECT_EQ(gate.most(), 2);
    EXPECT_EQ(pool.thread_count(), 2u);
}

TEST(BlockingPool, IdleThreadsAreReusedAndThenRetired) {
    Threads threads(2);
    // The cap is far above the need, so the count of 1 comes from reuse and not from the limit.
    BlockingPool pool({.max_threads = 512, .idle_timeout = std::chrono::milliseconds(50)});
    for (int i = 0; i < 20; ++i) threads.run(pool.run([] {}));
    EXPECT_EQ(pool.thread_count(), 1u) << "jobs one after another share one thread";
    ASSERT_TRUE(eventually([&] { return pool.thread_count() == 0; })) << "an idle thread leaves";
    EXPECT_EQ(threads.run(pool.run([] { return 3; })), 3) << "and a new one starts for new work";
}

TEST(BlockingPool, DestructionWaitsForRunningJobsAndDropsQueuedOnes) {
    asio::io_context io;
    // With one thread, the job at the gate leaves the second job queued.
    auto pool = std::make_unique<BlockingPool>(BlockingPoolSettings{.max_threads = 1});
    Gate gate;
    std::atomic<bool> ran_to_end{false}, queued_ran{false};
    auto running = start(io, pool->run([&] {
        gate.pass();
        ran_to_end = true;
    }));
    // The queued job's callable lives in its waiting coroutine, which the
    // pool destroys when it drops the job: that tells the test the pool's
    // destruction is under way.
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> queued_frame = alive;
    auto queued = start(io, pool->run([&, alive = std::move(alive)] { queued_ran = true; }));
    step(io);  // both jobs are submitted
    ASSERT_TRUE(gate.wait_inside(1));

    // Keeps run() from returning while the running job's result is still on its way.
    auto keep = asio::make_work_guard(io);
    std::thread io_thread([&] { io.run(); });
    // The destructor blocks until the running job ends, so it gets its own thread; the test's
    // thread must stay free to open the gate.
    std::thread destroyer([&] { pool.reset(); });
    // The outcome is stored and asserted later: leaving the test here would skip the joins, and
    // destroying a joinable std::thread ends the program.
    const bool dropped = eventually([&] { return queued_frame.expired(); });
    gate.open();
    destroyer.join();
    ASSERT_TRUE(dropped) << "the queued job was not dropped";
    EXPECT_TRUE(ran_to_end) << "destruction returned before the running job ended";
    EXPECT_FALSE(queued_ran);
    EXPECT_TRUE(eventually([&] { return running->done.load(); }));
    keep.reset();
    io_thread.join();
    EXPECT_TRUE(running->succeeded()) << "the running job's caller still gets its result";
    EXPECT_FALSE(queued->done) << "the dropped job's caller is abandoned";
}

TEST(BlockingPool, DetachedJobsRunWithoutACallerAndLogWhatEscapes) {
    log::Capture logs{"strell_core::runtime::blocking_pool"};
    BlockingPool pool;
    Gate gate;
    std::atomic<bool> ran{false};
    // Needs no atomic: the job writes it before taking the gate's mutex, and the test reads it
    // after wait_inside() has taken the same one.
    std::thread::id job_thread;
    pool.detach("held", [&] {
        job_thread = std::this_thread::get_id();
        gate.pass();
        ran = true;
    });
    // The caller went on while the job waits at the gate.
    ASSERT_TRUE(gate.wait_inside(1));
    EXPECT_FALSE(ran);
    gate.open();
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
    EXPECT_NE(job_thread, std::this_thread::get_id());

    // With no caller to rethrow to, the exception is logged with the job's name and its message.
    pool.detach("noting", [] { throw std::runtime_error("disk on fire"); });
    EXPECT_TRUE(eventually([&] {
        return logs.contains(log::Level::Error, "background job failed", {{"job", "noting"}, {"error", "disk on fire"}});
    })) << logs.text();
}

}  // namespace
}  // namespace strell_core::runtime
