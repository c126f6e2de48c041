#pragma once
// Time as the rest of the program reads it. Code whose decisions depend on
// elapsed time takes a `const Clock&` (or a `now` argument), so tests drive it
// with a ManualClock instead of waiting.

#include <chrono>
#include <cstdint>
#include <mutex>

namespace strell_core::runtime {

class Clock {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;
    using SystemTime = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;
    // Monotonic time, for durations and deadlines.
    virtual SteadyTime now() const = 0;
    // Wall-clock time, for Unix times shown to people and services.
    virtual SystemTime system_now() const = 0;

    // Whole seconds since the Unix epoch of system_now().
    std::int64_t unix_seconds() const;
};

class RealClock final : public Clock {
public:
    SteadyTime now() const override;
    SystemTime system_now() const override;
};

// The process's real clock.
const Clock& real_clock();

// Whole seconds since the Unix epoch on the real wall clock; 0 before 1970.
std::uint64_t unix_seconds_now();

// A clock that moves only when told; safe to read and advance from any thread.
class ManualClock final : public Clock {
public:
    // Starts at a fixed steady time and at `system_start` on the wall clock.
    explicit ManualClock(SystemTime system_start = SystemTime(std::chrono::seconds(1'700'000'000)));

    SteadyTime now() const override;
    SystemTime system_now() const override;

    // Moves both clocks forward.
    void advance(std::chrono::nanoseconds by);
    // Sets the wall clock alone (it may jump either way; steady time doesn't).
    void set_system(SystemTime t);

private:
    mutable std::mutex mu_;
    SteadyTime steady_;
    SystemTime system_;
};

}  // namespace strell_core::runtime
