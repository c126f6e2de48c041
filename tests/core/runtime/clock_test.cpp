/*
 * Checks a clock that moves only by hand and the real one, both read through the Clock interface.
 * The manual clock is tested for exact values, including from several threads, while the real
 * clock is compared with the system's within a few seconds.
 */
#include "core/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace strell_core::runtime {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, MovesOnlyWhenTold) {
    ManualClock clock(Clock::SystemTime(std::chrono::seconds(1'700'000'000)));
    const Clock& c = clock;
    const auto t0 = c.now();
    EXPECT_EQ(c.now(), t0);
    EXPECT_EQ(c.unix_seconds(), 1'700'000'000);

    // Advancing moves steady and wall time together, so both readings below grow by 90 seconds.
    clock.advance(90s);
    EXPECT_EQ(c.now() - t0, 90s);
    EXPECT_EQ(c.unix_seconds(), 1'700'000'090);

    // The wall clock may jump back; steady time doesn't follow.
    clock.set_system(Clock::SystemTime(std::chrono::seconds(1'000)));
    EXPECT_EQ(c.unix_seconds(), 1'000);
    EXPECT_EQ(c.now() - t0, 90s);
    EXPECT_GT(t0.time_since_epoch(), std::chrono::hours(24)) << "room to subtract durations from now";
}

TEST(ManualClock, AdvancesFromManyThreadsAddUp) {
    ManualClock clock;
    const auto t0 = clock.now();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 1000; ++j) {
                // Four threads each add 1000 steps of 1 ms while also reading. One lost update
                // would leave the total below 4000 ms.
                clock.advance(1ms);
                (void)clock.now();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(clock.now() - t0, 4000ms);
}

TEST(RealClock, ReadsTheSystemClocks) {
    const Clock& c = real_clock();
    const auto a = c.now();
    const auto b = c.now();
    // Two quick readings may be equal, so steady time is only required not to go back.
    EXPECT_LE(a, b);
    const auto wall = std::chrono::system_clock::now();
    // The clocks are read one after the other, and unix_seconds() is in whole seconds, so the 5
    // second margin absorbs both the rounding and a slow machine.
    EXPECT_LT(std::chrono::abs(c.system_now() - wall), 5s);
    EXPECT_NEAR(static_cast<double>(c.unix_seconds()),
                static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count()),
                5.0);
}

}  // namespace
}  // namespace strell_core::runtime
