/*
 * Checks that cancelling a token spreads down to its children, never up, and that it wakes the
 * coroutines waiting on it. The first two tests only read flags on one thread. The later ones
 * start coroutines on a pool of threads, cancel from outside the pool, and poll until the recorded
 * outcomes are done. The helper coroutines race the token against one-hour timers, so cancellation
 * is what has to end them.
 */
#include "core/runtime/cancellation.hpp"

#include "core/runtime/interval.hpp"
#include "tests/core/runtime/harness.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <vector>

namespace strell_core::runtime {
namespace {

using namespace runtime_test;

TEST(CancellationToken, CancellingReachesChildrenButNeverParents) {
    CancellationToken root;
    auto child = root.child();
    auto grandchild = child.child();
    auto sibling = root.child();

    grandchild.cancel();
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_FALSE(child.is_cancelled());
    EXPECT_FALSE(root.is_cancelled());

    child.cancel();
    EXPECT_FALSE(root.is_cancelled());
    EXPECT_FALSE(sibling.is_cancelled());

    // A copy is another handle to the same state, so cancelling it must show in root and in the
    // sibling made from root earlier.
    auto copy = root;
    copy.cancel();
    copy.cancel();  // idempotent
    EXPECT_TRUE(root.is_cancelled());
    EXPECT_TRUE(sibling.is_cancelled());
    EXPECT_TRUE(root.child().is_cancelled()) << "a child of a cancelled token starts cancelled";
}

TEST(CancellationToken, CancelReachesDeepChildrenEvenAfterManyDroppedSiblings) {
    CancellationToken root;
    for (int i = 0; i < 1000; ++i) (void)root.child();  // dropped at once
    auto kept = root.child();
    auto deep = kept.child().child();
    root.cancel();
    EXPECT_TRUE(kept.is_cancelled());
    EXPECT_TRUE(deep.is_cancelled());
}

TEST(CancellationToken, CancelledWakesEveryWaiterOnEveryThread) {
    Threads threads(4);
    CancellationToken root;
    std::vector<std::shared_ptr<Outcome<void>>> waiters;
    // Odd waiters wait on root itself, even ones on a child whose temporary token is gone after
    // this statement.
    for (int i = 0; i < 20; ++i) waiters.push_back(start(threads.io, (i % 2 ? root : root.child()).cancelled()));
    std::this_thread::sleep_for(5ms);  // let some of them park
    // Waiters that haven't parked yet must finish as well, so the result doesn't depend on how far
    // the sleep let them get.
    std::thread([root] { root.cancel(); }).join();
    ASSERT_TRUE(eventually([&] {
        for (auto& w : waiters)
            if (!w->done) return false;
        return true;
    }));
    for (auto& w : waiters) EXPECT_TRUE(w->succeeded());

    threads.run(root.cancelled());  // returns at once now
}

asio::awaitable<int> wait_long_unless_cancelled(CancellationToken token) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer long_wait(co_await asio::this_coro::executor, std::chrono::hours(1));
    // The || operator cancels the losing branch and returns a variant whose index names the
    // winner: 0 for the timer, 1 for the token.
    auto r = co_await (long_wait.async_wait(asio::use_awaitable) || token.cancelled());
    co_return static_cast<int>(r.index());
}

asio::awaitable<void> tick_until_cancelled(CancellationToken token, std::atomic<int>& ticks) {
    using namespace asio::experimental::awaitable_operators;
    Interval interval(co_await asio::this_coro::executor, std::chrono::hours(1));
    for (;;) {
        auto r = co_await (interval.tick() || token.cancelled());
        if (r.index() == 1) co_return;
        ++ticks;
    }
}

TEST(CancellationToken, EndsCoroutinesWaitingOnTimers) {
    Threads threads(4);
    CancellationToken token;
    std::atomic<int> ticks{0};
    auto timer_wait = start(threads.io, wait_long_unless_cancelled(token.child()));
    auto ticking = start(threads.io, tick_until_cancelled(token.child(), ticks));
    // The first tick is immediate; the second is an hour away.
    ASSERT_TRUE(eventually([&] { return ticks == 1; }));
    // The wait above has to come first: cancelling before the first tick was counted could leave
    // ticks at 0.
    token.cancel();
    ASSERT_TRUE(eventually([&] { return timer_wait->done && ticking->done; }));
    ASSERT_TRUE(timer_wait->succeeded());
    EXPECT_EQ(*timer_wait->value, 1) << "the timer branch can't have won";
    EXPECT_TRUE(ticking->succeeded());
    EXPECT_EQ(ticks, 1);
}

}  // namespace
}  // namespace strell_core::runtime
