/*
 * Keeps a periodic schedule and sleeps on a timer until its next due time. tick() reads the due
 * time, waits if it lies ahead, then lets fire() advance the schedule.
 */
#include "core/runtime/interval.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cassert>

namespace strell_core::runtime {

IntervalSchedule::IntervalSchedule(Duration period, IntervalOptions options, Time start)
    : period_(period), options_(options), next_(options.first == FirstTick::immediate ? start : start + period) {
    assert(period > Duration::zero() && "an interval needs a positive period");
}

IntervalSchedule::Time IntervalSchedule::fire(Time now) {
    const Time due = next_;
    // With a 5 s period, a tick due at 10 s that fires at 12 s puts the next at 17 s under
    // `delay`, at 15 s under `burst`.
    if (options_.missed == MissedTicks::delay && now > due + options_.late_after)
        next_ = now + period_;
    else
        next_ = due + period_;
    return due;
}

struct Interval::Impl {
    Impl(const boost::asio::any_io_executor& ex, Duration period, IntervalOptions options)
        : timer(ex), schedule(period, options, std::chrono::steady_clock::now()) {}
    boost::asio::steady_timer timer;
    IntervalSchedule schedule;
};

Interval::Interval(const boost::asio::any_io_executor& ex, Duration period, IntervalOptions options)
    : impl_(std::make_unique<Impl>(ex, period, options)) {}
// Defaulted here, where Impl is complete, as unique_ptr needs to delete it.
Interval::~Interval() = default;
Interval::Interval(Interval&&) noexcept = default;
Interval& Interval::operator=(Interval&&) noexcept = default;

boost::asio::awaitable<Interval::Time> Interval::tick() {
    Impl& impl = *impl_;
    const Time due = impl.schedule.next();
    // An overdue tick skips the timer, which lets `burst` catch up back to back.
    if (due > std::chrono::steady_clock::now()) {
        impl.timer.expires_at(due);
        // A cancelled wait throws here, before fire() can move the schedule.
        co_await impl.timer.async_wait(boost::asio::use_awaitable);
    }
    co_return impl.schedule.fire(std::chrono::steady_clock::now());
}

const IntervalSchedule& Interval::schedule() const { return impl_->schedule; }

}  // namespace strell_core::runtime
