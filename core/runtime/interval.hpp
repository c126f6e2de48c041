#pragma once
// A periodic tick for async tasks.
//
//   Interval tick(ex, std::chrono::seconds(5));
//   for (;;) { co_await tick.tick(); ... }
//
// When ticks are missed (the task was busy, the machine slept), the policy
// decides what follows: `burst` fires the missed ticks back to back until the
// original schedule is caught up; `delay` fires one tick now and the next a
// full period after it. The schedule itself is IntervalSchedule, a pure state
// machine over given times.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace strell_core::runtime {

enum class MissedTicks { burst, delay };
enum class FirstTick { immediate, after_period };

struct IntervalOptions {
    MissedTicks missed = MissedTicks::burst;
    FirstTick first = FirstTick::immediate;
    // Under `delay`, a tick that fires later than this after its due time
    // counts as missed and moves the schedule; smaller lateness (timer
    // latency) keeps the schedule so ticks don't drift.
    std::chrono::steady_clock::duration late_after = std::chrono::milliseconds(5);
};

class IntervalSchedule {
public:
    using Time = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    // `period` must be positive.
    IntervalSchedule(Duration period, IntervalOptions options, Time start);

    // When the next tick is due.
    Time next() const noexcept { return next_; }
    // Records that the tick due at next() fired at `now` (not before it is
    // due) and returns its due time.
    Time fire(Time now);
    // Moves the next tick to `next`; the ticks after it keep the period.
    void reschedule(Time next) noexcept { next_ = next; }
    Duration period() const noexcept { return period_; }

private:
    Duration period_;
    IntervalOptions options_;
    Time next_;
};

class Interval {
public:
    using Time = IntervalSchedule::Time;
    using Duration = IntervalSchedule::Duration;

    // The schedule starts now.
    Interval(const boost::asio::any_io_executor& ex, Duration period, IntervalOptions options = {});
    ~Interval();
    Interval(Interval&&) noexcept;
    Interval& operator=(Interval&&) noexcept;

    // Waits until the next tick is due and returns its due time. Cancellable;
    // a cancelled wait leaves the schedule as it was. One waiter at a time.
    boost::asio::awaitable<Time> tick();

    const IntervalSchedule& schedule() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace strell_core::runtime
