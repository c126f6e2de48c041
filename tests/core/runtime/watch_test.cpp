/*
 * Exercises a shared cell that holds one latest value and a version that goes up by one with each
 * send. Coroutines wait in changed or next by naming the last version they saw; anything newer
 * wakes them, and values sent in between are skipped, not queued. After a close, next still hands
 * out a newer value and then ends empty. Tests of a single io_context call step between actions to
 * fix what has run before each check, while the last test uses real threads.
 */
#include "core/runtime/watch.hpp"

#include "tests/core/runtime/harness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace strell_core::runtime {
namespace {

using namespace runtime_test;

TEST(Watch, HoldsTheLatestValueAndCountsReplacements) {
    Watch<std::string> w("idle");
    auto first = w.snapshot();
    EXPECT_EQ(*first, "idle");
    EXPECT_EQ(first.version, 0u);
    w.send("loading");
    w.send("loaded");
    EXPECT_EQ(w.get(), "loaded");
    EXPECT_EQ(w.version(), 2u);
    EXPECT_EQ(*first, "idle") << "a snapshot keeps the value it was taken with";
    auto copy = w;
    copy.send("failed");
    EXPECT_EQ(w.get(), "failed") << "copies share the cell";
}

TEST(Watch, RefreshKeepsAnUnchangedSnapshotAndTakesANewerOne) {
    Watch<std::string> w("idle");
    Watch<std::string>::Snapshot held;
    // A snapshot never taken before must be filled here, although nothing has been sent and the
    // cell is still at version 0.
    w.refresh(held);
    ASSERT_TRUE(held.value);
    EXPECT_EQ(*held, "idle");
    // The address is kept because a fresh copy of the same text would pass a comparison by value.
    const std::string* first = held.value.get();
    w.refresh(held);
    EXPECT_EQ(held.value.get(), first) << "an unchanged value is not taken again";
    w.send("loading");
    w.refresh(held);
    EXPECT_EQ(*held, "loading");
    EXPECT_EQ(held.version, 1u);
    auto copy = w;
    copy.send("loaded");
    w.refresh(held);
    EXPECT_EQ(*held, "loaded") << "a value sent through a copy of the cell is seen";
}

TEST(Watch, ChangedWaitsForANewerVersionAndWakesEveryWatcher) {
    asio::io_context io;
    Watch<int> w(0);
    auto at_once = start(io, w.changed(0));
    w.send(1);
    step(io);
    ASSERT_TRUE(at_once->succeeded());

    std::vector<std::shared_ptr<Outcome<Watch<int>::Snapshot>>> watchers;
    // The cell is at version 1, so a watcher that names 1 has nothing newer and must park.
    for (int i = 0; i < 3; ++i) watchers.push_back(start(io, w.changed(1)));
    step(io);
    for (auto& o : watchers) EXPECT_FALSE(o->done);

    // Two sends before the watchers run: they see only the latest.
    w.send(2);
    w.send(3);
    step(io);
    for (auto& o : watchers) {
        ASSERT_TRUE(o->succeeded());
        EXPECT_EQ(o->value->version, 3u);
        EXPECT_EQ(**o->value, 3);
    }

    auto already_newer = start(io, w.changed(1));
    step(io);
    ASSERT_TRUE(already_newer->succeeded());
    EXPECT_EQ(already_newer->value->version, 3u);
}

TEST(Watch, NextHandsOutWhatCameBeforeACloseAndThenEnds) {
    asio::io_context io;
    Watch<int> w(0);
    auto waiting = start(io, w.next(0));
    auto on_changed = start(io, w.changed(0));
    step(io);
    w.send(1);
    w.close();
    // Started after the close: naming 0 still finds version 1, while naming 1 finds nothing newer.
    auto after_close = start(io, w.next(0));
    auto seen_all = start(io, w.next(1));
    step(io);
    ASSERT_TRUE(waiting->succeeded());
    ASSERT_TRUE(waiting->value->has_value());
    EXPECT_EQ(***waiting->value, 1) << "a value sent before the close is still seen";
    ASSERT_TRUE(after_close->succeeded());
    EXPECT_TRUE(after_close->value->has_value());
    ASSERT_TRUE(seen_all->succeeded());
    EXPECT_FALSE(seen_all->value->has_value()) << "nothing newer and closed: the wait ends empty";
    EXPECT_TRUE(on_changed->succeeded());
    EXPECT_TRUE(w.is_closed());
    EXPECT_EQ(w.get(), 1) << "the last value stays readable";

    Watch<int> quiet(0);
    auto parked = start(io, quiet.next(0));
    step(io);
    EXPECT_FALSE(parked->done);
    quiet.close();
    step(io);
    ASSERT_TRUE(parked->succeeded()) << "a close wakes a parked waiter";
    EXPECT_FALSE(parked->value->has_value());
}

TEST(Watch, CancelledWatcherLeavesOthersWaiting) {
    asio::io_context io;
    Watch<int> w(0);
    asio::cancellation_signal sig;
    auto cancelled = start(io, w.changed(0), &sig);
    auto other = start(io, w.changed(0));
    step(io);
    sig.emit(asio::cancellation_type::terminal);
    step(io);
    EXPECT_TRUE(cancelled->aborted());
    EXPECT_FALSE(other->done);
    w.send(1);
    step(io);
    EXPECT_TRUE(other->succeeded());
}

// Expects a cell that starts at 0 and is sent 1, 2, 3 and so on, so that value and version stay
// equal; a snapshot mixing one send's value with another's version throws. The cell comes by value
// because copies share it and the coroutine then owns its handle.
asio::awaitable<int> follow(Watch<int> w, int last) {
    std::uint64_t seen = 0;
    int changes = 0;
    for (;;) {
        auto snap = co_await w.changed(seen);
        if (snap.version <= seen) throw std::runtime_error("version went back");
        if (*snap != static_cast<int>(snap.version)) throw std::runtime_error("value and version disagree");
        seen = snap.version;
        ++changes;
        if (*snap == last) co_return changes;
    }
}

TEST(Watch, WatchersOnManyThreadsAlwaysReachTheLastValue) {
    constexpr int kLast = 3000;
    Threads threads(4);
    Watch<int> w(0);
    std::vector<std::shared_ptr<Outcome<int>>> watchers;
    for (int i = 0; i < 6; ++i) watchers.push_back(start(threads.io, follow(w, kLast)));
    // There must be one writer: the sends of two would interleave and break follow's check that
    // value and version agree.
    std::thread writer([w] {
        for (int v = 1; v <= kLast; ++v) w.send(v);
    });
    writer.join();
    // No send follows the last one, so a watcher that missed its wake would stay parked until this
    // times out.
    ASSERT_TRUE(eventually([&] {
        for (auto& o : watchers)
            if (!o->done) return false;
        return true;
    })) << "a watcher missed the last change";
    for (auto& o : watchers) {
        ASSERT_TRUE(o->succeeded());
        // A watcher that first runs after the last send counts one change; one that sees each send
        // counts 3000.
        EXPECT_GE(*o->value, 1);
        EXPECT_LE(*o->value, kLast);
    }
}

}  // namespace
}  // namespace strell_core::runtime
