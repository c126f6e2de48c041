// Many threads on one primitive for a bounded run, with the invariants
// checked at the end: every value delivered once, permits conserved. These
// are the runs the ThreadSanitizer build watches for data races.

#include "core/runtime/channel.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/semaphore.hpp"
#include "core/runtime/spawn.hpp"

#include "tests/core/runtime/harness.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace strell_core::runtime {
namespace {

using namespace runtime_test;
using namespace asio::experimental::awaitable_operators;

template <class T>
bool all_done(const std::vector<std::shared_ptr<Outcome<T>>>& tasks) {
    for (const auto& t : tasks)
        if (!t->done) return false;
    return true;
}

asio::awaitable<void> produce_range(Sender<int> tx, int from, int to) {
    for (int i = from; i < to; ++i) {
        const bool sent = co_await tx.send(i);
        if (!sent) co_return;
    }
}

// Receives until the channel is closed and drained, each receive raced
// against a timer of a few microseconds, so that many are cancelled while
// a value is being handed over. The test keeps the receiver until the end.
asio::awaitable<void> receive_racing_timers(const Receiver<int>& rx, std::vector<std::atomic<int>>& seen, int salt) {
    auto ex = co_await asio::this_coro::executor;
    for (int round = 0;; ++round) {
        asio::steady_timer timer(ex, std::chrono::microseconds((round * 7 + salt) % 40));
        auto raced = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
        if (raced.index() == 1) continue;
        std::optional<int> v = std::get<0>(std::move(raced));
        if (!v) co_return;
        seen[static_cast<std::size_t>(*v)].fetch_add(1);
    }
}

TEST(Stress, ChannelCancelledReceivesLoseAndRepeatNothing) {
    constexpr int kProducers = 6, kPerProducer = 1500, kReceivers = 4;
    Threads threads(4);
    std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
    std::vector<std::shared_ptr<Outcome<void>>> tasks;
    auto [tx, rx] = channel<int>(3);
    // Each racing receive on a strand of its own, as the agent runs its
    // connections: the two branches of a race must not complete at once.
    for (int r = 0; r < kReceivers; ++r)
        tasks.push_back(start(asio::make_strand(threads.io), receive_racing_timers(rx, seen, r)));
    for (int p = 0; p < kProducers; ++p)
        tasks.push_back(start(threads.io, produce_range(tx, p * kPerProducer, (p + 1) * kPerProducer)));
    { auto drop = std::move(tx); }  // closed once the producers are done
    ASSERT_TRUE(eventually([&] { return all_done(tasks); }, 60s));
    for (auto& t : tasks) EXPECT_TRUE(t->succeeded());
    int lost = 0, repeated = 0;
    for (auto& s : seen) {
        if (s == 0) ++lost;
        if (s > 1) ++repeated;
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(repeated, 0);
}

struct PermitTally {
    std::atomic<int> outstanding{0};  // taken and not yet given back
    std::atomic<int> most{0};

    void took() {
        const int now = ++outstanding;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
    }
};

// Takes permits and hands each to another task through a channel.
asio::awaitable<void> take_and_hand_on(Semaphore s, Sender<Semaphore::Permit> tx, PermitTally& tally, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        Semaphore::Permit permit = co_await s.acquire();
        tally.took();
        const bool sent = co_await tx.send(std::move(permit));
        if (!sent) co_return;
    }
}

// Keeps the last permit it was given: a new one replaces it (the old one
// returns), every third is given back at once, and the last when it ends.
asio::awaitable<void> hold_and_replace(const Receiver<Semaphore::Permit>& rx, PermitTally& tally) {
    std::optional<Semaphore::Permit> kept;
    for (int n = 0;; ++n) {
        std::optional<Semaphore::Permit> next = co_await rx.recv();
        if (!next) break;
        if (n % 3 == 0) {
            --tally.outstanding;
            next->release();
            continue;
        }
        if (kept) --tally.outstanding;
        kept = std::move(*next);
    }
    if (kept) --tally.outstanding;
}

TEST(Stress, SemaphorePermitsMovedAcrossThreadsAreConserved) {
    // More permits than holders, so that permits kept by the three holders
    // never starve the takers.
    constexpr std::size_t kPermits = 5;
    Threads threads(4);
    Semaphore s(kPermits);
    PermitTally tally;
    std::vector<std::shared_ptr<Outcome<void>>> tasks;
    auto [tx, rx] = channel<Semaphore::Permit>(2);
    for (int i = 0; i < 3; ++i) tasks.push_back(start(threads.io, hold_and_replace(rx, tally)));
    for (int i = 0; i < 8; ++i) tasks.push_back(start(threads.io, take_and_hand_on(s, tx, tally, 400)));
    { auto drop = std::move(tx); }
    // try_acquire from plain threads meanwhile.
    std::vector<std::thread> probes;
    for (int i = 0; i < 2; ++i)
        probes.emplace_back([&] {
            for (int j = 0; j < 2000; ++j)
                if (auto p = s.try_acquire()) {
                    tally.took();
                    --tally.outstanding;
                }
        });
    for (auto& t : probes) t.join();
    ASSERT_TRUE(eventually([&] { return all_done(tasks); }, 60s));
    for (auto& t : tasks) EXPECT_TRUE(t->succeeded());
    EXPECT_LE(tally.most.load(), static_cast<int>(kPermits));
    EXPECT_EQ(tally.outstanding.load(), 0);
    EXPECT_EQ(s.available(), kPermits);
}

asio::awaitable<std::optional<int>> await_one(OneShotReceiver<int> rx) {
    std::optional<int> v = co_await rx.recv();
    co_return v;
}

TEST(Stress, OneShotsAcrossThreadsDeliverOnceOrReportTheDrop) {
    constexpr int kPairs = 3000;
    Threads threads(4);
    std::vector<std::shared_ptr<Outcome<std::optional<int>>>> receivers;
    std::vector<OneShotSender<int>> senders;
    for (int i = 0; i < kPairs; ++i) {
        auto pair = oneshot<int>();
        senders.push_back(std::move(pair.first));
        receivers.push_back(start(threads.io, await_one(std::move(pair.second))));
    }
    // Two plain threads send (or drop, every seventh) while the receivers
    // are parked or about to park.
    std::vector<std::thread> sending;
    for (int half = 0; half < 2; ++half)
        sending.emplace_back([&, half] {
            for (int i = half; i < kPairs; i += 2) {
                if (i % 7 == 0) {
                    OneShotSender<int> dropped = std::move(senders[static_cast<std::size_t>(i)]);
                } else {
                    senders[static_cast<std::size_t>(i)].send(i);
                }
            }
        });
    for (auto& t : sending) t.join();
    ASSERT_TRUE(eventually([&] { return all_done(receivers); }, 60s));
    for (int i = 0; i < kPairs; ++i) {
        const auto& r = receivers[static_cast<std::size_t>(i)];
        ASSERT_TRUE(r->succeeded()) << i;
        if (i % 7 == 0) EXPECT_FALSE(r->value->has_value()) << i;
        else EXPECT_EQ(*r->value, std::optional<int>(i)) << i;
    }
}

}  // namespace
}  // namespace strell_core::runtime
