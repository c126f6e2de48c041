/*
 * Checks a channel that carries one value from a sender to a receiver. Either end can go first: a
 * receiver whose sender is dropped gets an empty optional, and a sender whose receiver is gone
 * sees send() return false. A cancelled receive must leave the value in place for a later one.
 */
#include "core/runtime/oneshot.hpp"

#include "tests/core/runtime/harness.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace strell_core::runtime {
namespace {

using namespace runtime_test;

TEST(OneShot, DeliversTheValueOnce) {
    asio::io_context io;
    auto [tx, rx] = oneshot<std::unique_ptr<int>>();
    EXPECT_TRUE(tx.send(std::make_unique<int>(42)));
    EXPECT_TRUE(tx.is_closed()) << "a sender is spent by sending";
    auto first = start(io, rx.recv());
    step(io);
    ASSERT_TRUE(first->succeeded());
    ASSERT_TRUE(first->value->has_value());
    // The three stars open the outcome's value, the received optional and the unique_ptr.
    EXPECT_EQ(***first->value, 42);
    auto second = start(io, rx.recv());
    step(io);
    ASSERT_TRUE(second->succeeded());
    // A receive after the value was taken ends at once with nothing instead of waiting.
    EXPECT_FALSE(second->value->has_value());
}

TEST(OneShot, WaitingReceiverGetsAValueSentFromAnotherThread) {
    Threads threads(4);
    auto [tx, rx] = oneshot<std::string>();
    auto got = start(threads.io, rx.recv());
    // The send may come before or after the receiver parks, and the value must arrive in both
    // orders.
    std::thread producer([tx = std::move(tx)]() mutable { tx.send("reply"); });
    producer.join();
    ASSERT_TRUE(eventually([&] { return got->done.load(); }));
    ASSERT_TRUE(got->succeeded());
    EXPECT_EQ(*got->value, "reply");
}

TEST(OneShot, ReceiverLearnsOfASenderDroppedUnsent) {
    asio::io_context io;
    auto [tx, rx] = oneshot<int>();
    auto got = start(io, rx.recv());
    step(io);
    EXPECT_FALSE(got->done);
    { auto drop = std::move(tx); }
    step(io);
    ASSERT_TRUE(got->succeeded());
    EXPECT_EQ(*got->value, std::nullopt);
}

TEST(OneShot, SenderLearnsOfAReceiverThatIsGone) {
    auto [tx, rx] = oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto drop = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
}

TEST(OneShot, CancelledReceiveLeavesTheValueForTheNextOne) {
    asio::io_context io;
    auto [tx, rx] = oneshot<int>();
    asio::cancellation_signal sig;
    auto first = start(io, rx.recv(), &sig);
    step(io);
    // Sending and cancelling in one handler makes the cancellation arrive before the receiver can
    // resume with the value.
    asio::post(io, [&] {
        tx.send(5);
        sig.emit(asio::cancellation_type::terminal);
    });
    step(io);
    EXPECT_TRUE(first->aborted());
    auto second = start(io, rx.recv());
    step(io);
    ASSERT_TRUE(second->succeeded());
    EXPECT_EQ(*second->value, 5);
}

}  // namespace
}  // namespace strell_core::runtime
