/*
 * Serves steady and wall time from the standard clocks, or from two mutex-guarded times that move
 * only on request. Unix seconds derive from the virtual system_now(), so either kind of clock can
 * supply them.
 */
#include "core/runtime/clock.hpp"

namespace strell_core::runtime {

std::int64_t Clock::unix_seconds() const {
    // The cast truncates toward zero: 1.9 s gives 1, and half a second before the epoch gives 0,
    // not -1.
    return std::chrono::duration_cast<std::chrono::seconds>(system_now().time_since_epoch()).count();
}

Clock::SteadyTime RealClock::now() const { return std::chrono::steady_clock::now(); }
Clock::SystemTime RealClock::system_now() const { return std::chrono::system_clock::now(); }

const Clock& real_clock() {
    static const RealClock clock;
    return clock;
}

// The steady start is well past zero so that code subtracting durations from
// `now` stays in range.
ManualClock::ManualClock(SystemTime system_start)
    : steady_(SteadyTime(std::chrono::hours(24 * 365))), system_(system_start) {}

Clock::SteadyTime ManualClock::now() const {
    std::lock_guard lk(mu_);
    return steady_;
}

Clock::SystemTime ManualClock::system_now() const {
    std::lock_guard lk(mu_);
    return system_;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
    std::lock_guard lk(mu_);
    steady_ += std::chrono::duration_cast<SteadyTime::duration>(by);
    system_ += std::chrono::duration_cast<SystemTime::duration>(by);
}

void ManualClock::set_system(SystemTime t) {
    std::lock_guard lk(mu_);
    system_ = t;
}

std::uint64_t unix_seconds_now() {
    const std::int64_t secs = real_clock().unix_seconds();
    // Cast unclamped, a negative count would wrap to a huge unsigned value.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace strell_core::runtime
