/*
 * Checks that permits are counted correctly however they are moved, released, waited for or
 * cancelled. A permit goes back when its holder is destroyed, released or assigned over, and a
 * returned permit goes to the longest waiter before any newcomer. Tests with cancellation or many
 * threads end by comparing available() with the starting count, which exposes a permit lost or
 * returned twice.
 */
#include "core/runtime/semaphore.hpp"

#include "tests/core/runtime/harness.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <vector>

namespace strell_core::runtime {
namespace {

using namespace runtime_test;

TEST(Semaphore, PermitsReturnWhenTheirHoldersGo) {
    Semaphore s(2);
    EXPECT_EQ(s.available(), 2u);
    auto a = s.try_acquire();
    auto b = s.try_acquire();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(s.available(), 0u);
    EXPECT_FALSE(s.try_acquire());

    // Once moved from, the permit left in `a` is empty, so destroying it must not raise the count.
    Semaphore::Permit moved = std::move(*a);
    a.reset();
    EXPECT_EQ(s.available(), 0u) << "moving a permit doesn't return it";
    moved.release();
    EXPECT_FALSE(moved.holds());
    EXPECT_EQ(s.available(), 1u);
    moved.release();
    EXPECT_EQ(s.available(), 1u) << "release is once";

    auto c = s.try_acquire();
    ASSERT_TRUE(c);
    *c = std::move(*b);  // c's own permit returns, b's moves in
    // Both permits were out before the assignment. The one `c` held came back, giving 1, and the
    // one from `b` now lives in `c` until the reset makes it 2.
    EXPECT_EQ(s.available(), 1u);
    c.reset();
    EXPECT_EQ(s.available(), 2u);
}

TEST(Semaphore, WaitersGetReturnedPermitsFirstComeFirstServed) {
    asio::io_context io;
    Semaphore s(1);
    auto held = s.try_acquire();
    std::vector<std::shared_ptr<Outcome<Semaphore::Permit>>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(start(io, s.acquire()));
        step(io);
    }
    EXPECT_FALSE(s.try_acquire()) << "a newcomer must not overtake waiters";
    held.reset();
    step(io);
    EXPECT_TRUE(waiters[0]->succeeded());
    EXPECT_FALSE(waiters[1]->done);
    EXPECT_FALSE(s.try_acquire()) << "the permit went to the waiter, not back to the pool";
    // The outcome owns the acquired permit, so clearing its value returns it and lets the next
    // waiter in.
    waiters[0]->value.reset();
    step(io);
    EXPECT_TRUE(waiters[1]->succeeded());
    EXPECT_FALSE(waiters[2]->done);
}

TEST(Semaphore, CancelledAcquireTakesNoPermit) {
    struct Case {
        const char* name;
        bool handed_over;  // a permit was handed to the waiter before it resumed
    };
    for (const Case& c : {Case{"cancelled while waiting", false}, Case{"cancelled once handed a permit", true}}) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        Semaphore s(1);
        auto held = s.try_acquire();
        asio::cancellation_signal sig;
        auto waiter = start(io, s.acquire(), &sig);
        step(io);
        // In the second case the permit is handed over and the wait cancelled before the waiter
        // can run, so the aborted acquire has to give the permit back.
        asio::post(io, [&] {
            if (c.handed_over) held.reset();
            sig.emit(asio::cancellation_type::terminal);
        });
        step(io);
        EXPECT_TRUE(waiter->aborted());
        // Does nothing if the handler already gave the permit up; either way exactly one must be
        // available.
        held.reset();
        EXPECT_EQ(s.available(), 1u);
    }
}

asio::awaitable<void> use_limited(Semaphore s, std::atomic<int>& inside, std::atomic<int>& most, int rounds) {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < rounds; ++i) {
        auto permit = co_await s.acquire();
        int now = ++inside;
        int seen = most.load();
        // A failed exchange reloads `seen`, so the loop ends once the maximum is stored or another
        // task has stored one at least as high.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        co_await asio::post(ex, asio::use_awaitable);  // hold it across a suspension
        // Counted down before `permit` is destroyed at the end of the round, so `inside` never
        // exceeds the permits held.
        --inside;
    }
}

TEST(Semaphore, BoundsConcurrencyAcrossThreads) {
    Threads threads(4);
    Semaphore s(3);
    std::atomic<int> inside{0}, most{0};
    std::vector<std::shared_ptr<Outcome<void>>> tasks;
    for (int i = 0; i < 40; ++i) tasks.push_back(start(threads.io, use_limited(s, inside, most, 50)));
    ASSERT_TRUE(eventually([&] {
        for (auto& t : tasks)
            if (!t->done) return false;
        return true;
    }));
    for (auto& t : tasks) EXPECT_TRUE(t->succeeded());
    // An upper bound only, since the scheduling may never bring three tasks inside together.
    EXPECT_LE(most.load(), 3);
    EXPECT_EQ(s.available(), 3u);
}

TEST(Semaphore, AcquireRacedAgainstATimerReturnsNothingWhenItLoses) {
    using namespace asio::experimental::awaitable_operators;
    Threads threads(4);
    Semaphore s(1);
    auto held = s.try_acquire();
    auto lost = threads.run([](Semaphore s) -> asio::awaitable<bool> {
        auto r = co_await (s.acquire() || sleep_for(1ms));
        // Index 1 means the timer won, as it must while `held` keeps the only permit.
        co_return r.index() == 1;
    }(s));
    EXPECT_TRUE(lost);
    held.reset();
    // An abandoned acquire still in the queue would have taken the returned permit and left 0.
    EXPECT_EQ(s.available(), 1u);
}

}  // namespace
}  // namespace strell_core::runtime
