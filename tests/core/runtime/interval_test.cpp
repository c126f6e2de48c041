#include "core/runtime/interval.hpp"

#include "tests/core/runtime/harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace strell_core::runtime {
namespace {

using namespace runtime_test;
using Time = IntervalSchedule::Time;
using std::chrono::milliseconds;

// Fires the schedule at the given offsets (ms from the start) and returns
// the due times it reports, also in ms from the start.
std::vector<long> due_times(IntervalOptions options, std::vector<long> fired_at) {
    const Time t0 = Time(std::chrono::hours(1));
    IntervalSchedule s(milliseconds(100), options, t0);
    std::vector<long> due;
    for (long at : fired_at) {
        const Time now = t0 + milliseconds(at);
        if (now < s.next()) return {};  // the caller fired a tick early
        due.push_back(std::chrono::duration_cast<milliseconds>(s.fire(now) - t0).count());
    }
    return due;
}

TEST(IntervalSchedule, MissedTickPolicies) {
    struct Case {
        const char* name;
        IntervalOptions options;
        std::vector<long> fired_at;
        std::vector<long> due;
    };
    const IntervalOptions burst{MissedTicks::burst, FirstTick::immediate};
    const IntervalOptions delay{MissedTicks::delay, FirstTick::immediate};
    const Case cases[] = {
        {"on time", burst, {0, 100, 200, 300}, {0, 100, 200, 300}},
        {"first after a period", {MissedTicks::burst, FirstTick::after_period}, {100, 200}, {100, 200}},
        // Late by 250 ms: the ticks due at 100, 200 and 300 fire back to back.
        {"burst catches up", burst, {0, 350, 350, 350, 400}, {0, 100, 200, 300, 400}},
        // Late by 250 ms: one tick now, the next a period after it.
        {"delay moves on", delay, {0, 350, 450, 550}, {0, 100, 450, 550}},
        {"delay keeps the grid for small lateness", delay, {0, 102, 203, 300}, {0, 100, 200, 300}},
        {"delay first after a period", {MissedTicks::delay, FirstTick::after_period}, {100, 500, 600},
         {100, 200, 600}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(due_times(c.options, c.fired_at), c.due);
    }
}

TEST(IntervalSchedule, NextReportsWhatIsDue) {
    const Time t0 = Time(std::chrono::hours(1));
    IntervalSchedule s(milliseconds(100), {MissedTicks::delay, FirstTick::after_period}, t0);
    EXPECT_EQ(s.next(), t0 + milliseconds(100));
    s.fire(t0 + milliseconds(400));
    EXPECT_EQ(s.next(), t0 + milliseconds(500));
    EXPECT_EQ(s.period(), milliseconds(100));
}

// Takes the first tick, stalls for `stall`, then takes `ticks` more. Times
// are relative to the first tick's due time; `stall_end` is read before the
// next tick is asked for, so every tick after it fires no earlier.
struct Observed {
    Interval::Duration stall_end;
    std::vector<Interval::Duration> due, fired;
};

asio::awaitable<Observed> stall_then_tick(IntervalOptions options, Interval::Duration period,
                                          Interval::Duration stall, int ticks) {
    Interval interval(co_await asio::this_coro::executor, period, options);
    const auto first = co_await interval.tick();
    co_await sleep_for(stall);
    Observed seen;
    seen.stall_end = std::chrono::steady_clock::now() - first;
    for (int i = 0; i < ticks; ++i) {
        const auto due = co_await interval.tick();
        seen.due.push_back(due - first);
        seen.fired.push_back(std::chrono::steady_clock::now() - first);
    }
    co_return seen;
}

TEST(Interval, BurstFiresMissedTicksBackToBack) {
    Threads threads(2);
    const auto p = milliseconds(20);
    auto seen = threads.run(stall_then_tick({MissedTicks::burst, FirstTick::immediate}, p, milliseconds(70), 4));
    ASSERT_EQ(seen.due.size(), 4u);
    // Every tick keeps the original schedule: the ones missed in the stall
    // (at least those due at 20, 40 and 60 ms) come at once, none skipped.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(seen.due[i], p * (i + 1));
    for (int i = 0; i < 4; ++i) EXPECT_GE(seen.fired[i], std::max(seen.due[i], seen.stall_end));
    EXPECT_LE(seen.due[2], seen.stall_end);
}

TEST(Interval, DelayWaitsAFullPeriodAfterTheLateTick) {
    Threads threads(2);
    const auto p = milliseconds(20);
    auto seen = threads.run(stall_then_tick({MissedTicks::delay, FirstTick::immediate}, p, milliseconds(70), 2));
    ASSERT_EQ(seen.due.size(), 2u);
    // The late tick reports when it was due (20 ms, or later if the first tick
    // was itself late and moved the schedule) and fires at once.
    EXPECT_GE(seen.due[0], p);
    EXPECT_LE(seen.due[0], seen.stall_end);
    EXPECT_GE(seen.stall_end, milliseconds(70));
    // The next is a full period after the late one, not back on the old grid.
    EXPECT_GE(seen.due[1], seen.stall_end + p);
    EXPECT_GE(seen.fired[1], seen.due[1]);
}

TEST(Interval, FirstTickEitherImmediateOrAfterAPeriod) {
    Threads threads(2);
    auto first_after = [](FirstTick first) -> asio::awaitable<Interval::Duration> {
        Interval interval(co_await asio::this_coro::executor, milliseconds(30), {MissedTicks::burst, first});
        const auto begun = std::chrono::steady_clock::now();
        co_await interval.tick();
        co_return std::chrono::steady_clock::now() - begun;
    };
    EXPECT_LT(threads.run(first_after(FirstTick::immediate)), milliseconds(30));
    EXPECT_GE(threads.run(first_after(FirstTick::after_period)), milliseconds(30));
}

TEST(Interval, CancelledTickLeavesTheScheduleAlone) {
    asio::io_context io;
    Interval interval(io.get_executor(), std::chrono::hours(1), {MissedTicks::burst, FirstTick::after_period});
    const auto due = interval.schedule().next();
    asio::cancellation_signal sig;
    auto tick = start(io, interval.tick(), &sig);
    step(io);
    sig.emit(asio::cancellation_type::terminal);
    step(io);
    EXPECT_TRUE(tick->aborted());
    EXPECT_EQ(interval.schedule().next(), due);
}

}  // namespace
}  // namespace strell_core::runtime
