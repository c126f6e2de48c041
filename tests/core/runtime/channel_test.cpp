/*
 * Pins down how channels keep order, respect capacity, close from either end, and treat a value
 * whose send or receive is cancelled. The step-by-step tests use an io_context that moves only
 * when step() polls it, so they can park a coroutine, change something, and inspect the outcome at
 * a known point. The tests on a thread pool check delivery under real concurrency, where order per
 * producer, counts and sums show lost or repeated values. Coroutine results are read through the
 * harness's recorded outcomes, or returned by its run().
 */
#include "core/runtime/channel.hpp"
#include "core/runtime/spawn.hpp"

#include "tests/core/runtime/harness.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <memory>
#include <string>
#include <vector>

namespace strell_core::runtime {
namespace {

using namespace runtime_test;

// Cancels a started coroutine from inside the io_context, right after
// `before` ran there, so both land before the coroutine resumes.
template <class F>
void on_io_then_cancel(asio::io_context& io, asio::cancellation_signal& sig, F before) {
    // Both calls share one handler so that nothing else can run between them on a single-threaded
    // io_context: a receiver woken by `before` is still waiting to resume when the signal fires.
    // The signal is held by reference and must outlive the handler.
    asio::post(io, [&sig, before] {
        before();
        sig.emit(asio::cancellation_type::terminal);
    });
}

TEST(Channel, TrySendFillsToCapacityAndRecvFreesRoom) {
    auto [tx, rx] = channel<int>(2);
    EXPECT_EQ(tx.try_send(1), TrySend::sent);
    EXPECT_EQ(tx.try_send(2), TrySend::sent);
    int kept = 3;
    EXPECT_EQ(tx.try_send(std::move(kept)), TrySend::full);
    EXPECT_EQ(rx.size(), 2u);
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(tx.try_send(std::move(kept)), TrySend::sent);
    EXPECT_EQ(rx.try_recv(), 2);
    EXPECT_EQ(rx.try_recv(), 3);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Channel, FailedTrySendLeavesTheValueWithTheCaller) {
    auto [tx, rx] = channel<std::unique_ptr<int>>(1);
    ASSERT_EQ(tx.try_send(std::make_unique<int>(1)), TrySend::sent);
    auto v = std::make_unique<int>(2);
    EXPECT_EQ(tx.try_send(std::move(v)), TrySend::full);
    // std::move is only a cast, so the pointer is still here unless try_send really moved from it.
    // A null would mean a refused value was lost.
    ASSERT_NE(v, nullptr);
    rx.close();
    // The first value still fills the only slot, yet the answer is now closed rather than full.
    EXPECT_EQ(tx.try_send(std::move(v)), TrySend::closed);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, 2);
}

TEST(Channel, SenderWaitsWhileFullAndResumesWhenAValueIsTaken) {
    asio::io_context io;
    auto [tx, rx] = channel<int>(1);
    ASSERT_EQ(tx.try_send(1), TrySend::sent);

    auto sent = start(io, tx.send(2));
    step(io);
    EXPECT_FALSE(sent->done) << "send must wait while the channel is full";

    // Taking 1 makes room, so a single step finishes both coroutines: the receive gets 1, and the
    // parked send puts in 2, which the last try_recv finds.
    auto got = start(io, rx.recv());
    step(io);
    ASSERT_TRUE(got->succeeded());
    // The first star opens the recorded outcome, the second the optional that recv itself returns.
    EXPECT_EQ(**got->value, 1);
    ASSERT_TRUE(sent->succeeded());
    EXPECT_TRUE(*sent->value);
    EXPECT_EQ(rx.try_recv(), 2);
}

TEST(Channel, ParkedSendersAreServedInOrder) {
    asio::io_context io;
    auto [tx, rx] = channel<int>(1);
    ASSERT_EQ(tx.try_send(0), TrySend::sent);
    auto a = start(io, tx.send(1));
    // Stepping between the two starts parks a before b, which fixes the order the loop below
    // expects.
    step(io);
    auto b = start(io, tx.send(2));
    step(io);
    std::vector<int> got;
    for (int i = 0; i < 3; ++i) {
        auto r = start(io, rx.recv());
        step(io);
        ASSERT_TRUE(r->succeeded());
        got.push_back(**r->value);
    }
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(a->succeeded() && b->succeeded());
}

// A bulk take stops at its limit, and the room it makes lets parked senders
// in as it goes, so their values come in the same take, in order.
TEST(Channel, TakingSeveralAtOnceStopsAtTheLimitAndLetsParkedSendersIn) {
    asio::io_context io;
    auto [tx, rx] = channel<int>(2);
    ASSERT_EQ(tx.try_send(0), TrySend::sent);
    ASSERT_EQ(tx.try_send(1), TrySend::sent);
    auto a = start(io, tx.send(2));
    step(io);
    auto b = start(io, tx.send(3));
    step(io);
    // The queue holds 0 and 1. Taking 0 admits the parked 2, then the larger take removes 1, which
    // admits 3, and goes on to return 1, 2, 3 although the capacity is only 2.
    EXPECT_EQ(rx.try_recv_some(1), (std::vector<int>{0}));
    EXPECT_EQ(rx.try_recv_some(8), (std::vector<int>{1, 2, 3}));
    step(io);
    EXPECT_TRUE(a->succeeded() && b->succeeded());
    EXPECT_TRUE(rx.try_recv_some(8).empty());
}

TEST(Channel, ClosesWhenTheLastSenderIsGoneAfterDraining) {
    asio::io_context io;
    auto [tx, rx] = channel<std::string>(4);
    // The optional lets the test destroy this sender at a chosen moment with reset(). The original
    // goes earlier, by being moved into a local whose scope ends at once.
    auto tx2 = std::make_optional(tx);
    ASSERT_EQ(tx.try_send("a"), TrySend::sent);
    { auto drop = std::move(tx); }
    EXPECT_FALSE(rx.is_closed()) << "a copy of the sender is still alive";

    EXPECT_EQ(rx.try_recv(), "a");
    auto waiting = start(io, rx.recv());
    step(io);
    EXPECT_FALSE(waiting->done);
    ASSERT_EQ(tx2->try_send("b"), TrySend::sent);
    step(io);
    ASSERT_TRUE(waiting->succeeded());
    EXPECT_EQ(**waiting->value, "b");

    ASSERT_EQ(tx2->try_send("c"), TrySend::sent);
    // "c" is already queued, so this receive gets it and the next one parks on an empty, open
    // channel. Only dropping the last sender ends that one, with nullopt.
    auto after_close = start(io, rx.recv());
    step(io);
    auto end = start(io, rx.recv());
    step(io);
    EXPECT_FALSE(end->done);
    tx2.reset();
    step(io);
    ASSERT_TRUE(after_close->succeeded());
    EXPECT_EQ(**after_close->value, "c");
    ASSERT_TRUE(end->succeeded());
    EXPECT_EQ(*end->value, std::nullopt);
    EXPECT_TRUE(rx.is_closed());
}

TEST(Channel, ReceiverGoneFailsSendersIncludingWaitingOnes) {
    asio::io_context io;
    auto [tx, rx_owned] = channel<int>(1);
    auto rx = std::make_optional(std::move(rx_owned));
    ASSERT_EQ(tx.try_send(1), TrySend::sent);
    auto parked = start(io, tx.send(2));
    step(io);
    ASSERT_FALSE(parked->done);

    rx.reset();
    step(io);
    // A send that loses its receiver ends normally with false. It doesn't throw, so the outcome
    // counts as succeeded.
    ASSERT_TRUE(parked->succeeded());
    EXPECT_FALSE(*parked->value);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.try_send(3), TrySend::closed);
    auto late = start(io, tx.send(4));
    step(io);
    ASSERT_TRUE(late->succeeded());
    EXPECT_FALSE(*late->value);
}

TEST(Channel, CloseRefusesSendsButKeepsQueuedValues) {
    asio::io_context io;
    auto [tx, rx] = channel<int>(4);
    ASSERT_EQ(tx.try_send(1), TrySend::sent);
    ASSERT_EQ(tx.try_send(2), TrySend::sent);
    rx.close();
    EXPECT_EQ(tx.try_send(3), TrySend::closed);
    std::vector<std::optional<int>> got;
    // Two values were queued before the close, so three receives give 1, 2 and then nullopt, the
    // last without waiting even though the sender is still alive.
    for (int i = 0; i < 3; ++i) {
        auto r = start(io, rx.recv());
        step(io);
        ASSERT_TRUE(r->succeeded());
        got.push_back(*r->value);
    }
    EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, std::nullopt}));
}

TEST(Channel, CancelledReceiveTakesNothing) {
    asio::io_context io;
    auto [tx, rx] = channel<int>(2);

    // Cancelled while parked.
    asio::cancellation_signal sig;
    auto r1 = start(io, rx.recv(), &sig);
    step(io);
    sig.emit(asio::cancellation_type::terminal);
    step(io);
    EXPECT_TRUE(r1->aborted());

    // Handed a value and cancelled before it resumed: the value goes back.
    asio::cancellation_signal sig2;
    auto r2 = start(io, rx.recv(), &sig2);
    step(io);
    ASSERT_FALSE(r2->done);
    on_io_then_cancel(io, sig2, [&tx = tx] { ASSERT_EQ(tx.try_send(7), TrySend::sent); });
    step(io);
    EXPECT_TRUE(r2->aborted());
    // 8 is sent after 7 was given back, so reading 7 first shows that it returned to the front.
    // Putting it at the back would break the sending order.
    ASSERT_EQ(tx.try_send(8), TrySend::sent);
    EXPECT_EQ(rx.try_recv(), 7);
    EXPECT_EQ(rx.try_recv(), 8);
}

TEST(Channel, GivenBackValueGoesToTheNextWaitingReceiver) {
    asio::io_context io;
    auto [tx, rx] = channel<int>(2);
    asio::cancellation_signal sig;
    auto first = start(io, rx.recv(), &sig);
    step(io);
    auto second = start(io, rx.recv());
    step(io);
    // The value goes to `first`, which has waited longer. When that receive aborts, the value must
    // be passed on, or `second` would stay parked while the channel holds 5.
    on_io_then_cancel(io, sig, [&tx = tx] { ASSERT_EQ(tx.try_send(5), TrySend::sent); });
    step(io);
    EXPECT_TRUE(first->aborted());
    ASSERT_TRUE(second->succeeded());
    EXPECT_EQ(**second->value, 5);
}

TEST(Channel, CancelledSendDeliversNothing) {
    asio::io_context io;
    auto [tx, rx] = channel<int>(1);
    ASSERT_EQ(tx.try_send(1), TrySend::sent);
    asio::cancellation_signal sig;
    auto s = start(io, tx.send(2), &sig);
    step(io);
    sig.emit(asio::cancellation_type::terminal);
    step(io);
    EXPECT_TRUE(s->aborted());
    // Taking 1 frees the slot the cancelled send was waiting for. If its entry were still in line,
    // 2 would turn up in the next try_recv.
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Channel, RecvRacedAgainstATimerInSelect) {
    using namespace asio::experimental::awaitable_operators;
    Threads threads(4);
    auto [tx, rx] = channel<int>(1);
    auto r = threads.run([](Receiver<int>& rx) -> asio::awaitable<int> {
        // Nothing has been sent, so the timer wins with index 1. The operator also waits for the
        // cancelled receive to end, so it is finished before the test sends 9.
        auto first = co_await (rx.recv() || sleep_for(1ms));
        if (first.index() != 1) co_return -1;
        co_return 0;
    }(rx));
    EXPECT_EQ(r, 0);
    ASSERT_EQ(tx.try_send(9), TrySend::sent);
    EXPECT_EQ(rx.try_recv(), 9) << "the abandoned receive must not have taken anything";
}

TEST(Channel, ManyProducersOnManyThreadsDeliverEveryValueOnceInOrder) {
    constexpr int kProducers = 8;
    constexpr int kPerProducer = 2000;
    Threads threads(4);
    auto [tx, rx] = channel<std::pair<int, int>>(4);

    // The sender and the number are parameters because those live in the coroutine frame. Captures
    // would live in the temporary lambda, which is gone before the coroutine ends.
    for (int p = 0; p < kProducers; ++p)
        spawn(threads.io.get_executor(), "producer",
              [](Sender<std::pair<int, int>> tx, int p) -> asio::awaitable<void> {
                  for (int i = 0; i < kPerProducer; ++i)
                      if (!co_await tx.send({p, i})) co_return;
              }(tx, p));
    { auto drop = std::move(tx); }

    // The original sender was dropped above, so the channel closes when the last producer's copy
    // goes. With that sender alive this loop would never end.
    auto next = threads.run([](Receiver<std::pair<int, int>>& rx) -> asio::awaitable<std::vector<int>> {
        std::vector<int> next(kProducers, 0);
        while (auto v = co_await rx.recv()) {
            auto [p, i] = *v;
            // next[p] is both the count received from producer p and the number expected next.
            // After {3, 0} it is 1 for producer 3, so {3, 2} would throw, and run() rethrows that
            // in the test.
            if (next[p] != i) throw std::runtime_error("value out of order");
            ++next[p];
        }
        co_return next;
    }(rx));
    // Values missing at a producer's end wouldn't trip the order check, so the totals must also be
    // 2000 for each of the 8 producers.
    EXPECT_EQ(next, std::vector<int>(kProducers, kPerProducer));
}

TEST(Channel, SeveralReceiversOnManyThreadsShareTheValues) {
    constexpr int kValues = 5000;
    Threads threads(4);
    auto [tx, rx] = channel<int>(2);
    struct Tally {
        std::atomic<long> sum{0};
        std::atomic<int> count{0};
        std::atomic<int> finished{0};
    } tally;
    for (int c = 0; c < 3; ++c)
        spawn(threads.io.get_executor(), "receiver",
              [](const Receiver<int>& rx, Tally& t) -> asio::awaitable<void> {
                  while (auto v = co_await rx.recv()) {
                      t.sum += *v;
                      ++t.count;
                  }
                  ++t.finished;
              }(rx, tally));
    // The only sender moves into this coroutine and is destroyed with it, which closes the channel
    // and lets the three receive loops finish.
    threads.run([](Sender<int> tx) -> asio::awaitable<void> {
        for (int i = 1; i <= kValues; ++i) co_await tx.send(i);
    }(std::move(tx)));
    // The receivers hold only references to rx and tally, so they must have finished before these
    // locals go out of scope.
    ASSERT_TRUE(eventually([&] { return tally.finished == 3; }));
    EXPECT_EQ(tally.count, kValues);
    // The count alone would miss one value lost and another delivered twice. The sum of 1 to 5000
    // is 12502500.
    EXPECT_EQ(tally.sum, long(kValues) * (kValues + 1) / 2);
}

TEST(Channel, UnboundedSendNeverWaits) {
    asio::io_context io;
    auto [tx, rx] = unbounded_channel<int>();
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.send(i));
    auto tx2 = tx;
    { auto drop = std::move(tx); }
    EXPECT_FALSE(rx.is_closed());
    { auto drop = std::move(tx2); }
    // Closed here means that no sender is left, not that the queue is empty: the 10000 values are
    // still to be drained below.
    EXPECT_TRUE(rx.is_closed());
    int n = 0;
    while (auto v = rx.try_recv()) ASSERT_EQ(*v, n++);
    EXPECT_EQ(n, 10000);
    auto end = start(io, rx.recv());
    step(io);
    ASSERT_TRUE(end->succeeded());
    EXPECT_EQ(*end->value, std::nullopt);
}

TEST(Channel, ParkedReceiverIsDestroyedCleanlyWithItsIoContext) {
    // The sender outlives the io_context, so the receiver is still parked
    // when the io_context goes; the sanitizer build checks nothing leaks.
    auto [tx, rx] = channel<int>(1);
    {
        asio::io_context io;
        spawn(io.get_executor(), "parked receiver",
              [](Receiver<int> rx) -> asio::awaitable<void> { co_await rx.recv(); }(std::move(rx)));
        // This step runs the coroutine up to its wait, so that it is parked inside recv when the
        // io_context is destroyed.
        step(io);
    }
    EXPECT_TRUE(tx.is_closed()) << "the destroyed coroutine took the receiver with it";
}

}  // namespace
}  // namespace strell_core::runtime
