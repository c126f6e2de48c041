/*
 * Checks how a notification reaches coroutines waiting on a Notify. The single-threaded tests call
 * step() after each start or notification, so that the outcomes are settled before they are
 * checked. One unclaimed notification is kept for a later wait, and a cancelled waiter must not
 * use one up. The last test hands copies of two Notify objects to tasks on several threads, so it
 * relies on copies sharing their state.
 */
#include "core/runtime/notify.hpp"

#include "tests/core/runtime/harness.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace strell_core::runtime {
namespace {

using namespace runtime_test;

TEST(Notify, NotifyBeforeAnyWaitIsKeptAndSeveralCountAsOne) {
    asio::io_context io;
    Notify n;
    n.notify_one();
    n.notify_one();
    n.notify_one();
    auto first = start(io, n.notified());
    step(io);
    EXPECT_TRUE(first->succeeded()) << "the kept permit lets the first waiter through";
    auto second = start(io, n.notified());
    step(io);
    EXPECT_FALSE(second->done) << "permits don't add up";
    n.notify_one();
    step(io);
    EXPECT_TRUE(second->succeeded());
}

TEST(Notify, EachNotifyWakesOneWaiterInOrder) {
    asio::io_context io;
    Notify n;
    std::vector<std::shared_ptr<Outcome<void>>> waiters;
    for (int i = 0; i < 3; ++i) {
        // Stepping after each start parks that waiter before the next begins, which fixes the
        // queue order as 0, 1, 2.
        waiters.push_back(start(io, n.notified()));
        step(io);
    }
    for (int woken = 1; woken <= 3; ++woken) {
        n.notify_one();
        step(io);
        // After two notifies, waiters 0 and 1 must be done and 2 still waiting.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(waiters[i]->done, i < woken) << "after " << woken << " notifies";
    }
}

TEST(Notify, CancelledWaiterPassesTheNotificationOn) {
    struct Case {
        const char* name;
        bool second_waiter;
    };
    for (const Case& c : {Case{"kept for the next wait", false}, Case{"handed to the next waiter", true}}) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        Notify n;
        asio::cancellation_signal sig;
        auto cancelled = start(io, n.notified(), &sig);
        step(io);
        std::shared_ptr<Outcome<void>> next;
        if (c.second_waiter) {
            next = start(io, n.notified());
            step(io);
        }
        // Both calls sit in one handler, so the waiter can't resume between being notified and
        // being cancelled.
        asio::post(io, [&] {
            n.notify_one();
            sig.emit(asio::cancellation_type::terminal);
        });
        step(io);
        EXPECT_TRUE(cancelled->aborted());
        if (!next) {
            next = start(io, n.notified());
            step(io);
        }
        EXPECT_TRUE(next->succeeded());
    }
}

// Each side waits for its own wake-up before it sends the next, so a Notify never has two pending,
// which would merge into one. A single lost wake-up leaves both sides stuck.
asio::awaitable<void> ping_pong(Notify mine, Notify theirs, int rounds, bool serve_first) {
    for (int i = 0; i < rounds; ++i) {
        if (serve_first) theirs.notify_one();
        co_await mine.notified();
        if (!serve_first) theirs.notify_one();
    }
}

TEST(Notify, PingPongAcrossThreadsLosesNoWakeUp) {
    Threads threads(4);
    Notify a, b;
    auto left = start(threads.io, ping_pong(a, b, 5000, true));
    auto right = start(threads.io, ping_pong(b, a, 5000, false));
    ASSERT_TRUE(eventually([&] { return left->done && right->done; }));
    EXPECT_TRUE(left->succeeded());
    EXPECT_TRUE(right->succeeded());
}

}  // namespace
}  // namespace strell_core::runtime
