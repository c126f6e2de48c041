// Which connection gives its slot when a listener is at its cap: the one that
// has waited longest for a request, else the one whose body comes slowest,
// never one with a request in flight.

#include "core/serve/slots.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace slots_test {

namespace sv = strell_core::serve;

struct Slots : ::testing::Test {
    sv::ConnectionSlots slots{3};
    std::string closed;  // the names of the connections closed, in order

    sv::ConnectionSlot admit(char name) {
        std::optional<sv::ConnectionSlot> slot = slots.admit();
        EXPECT_TRUE(slot) << name;
        if (!slot) return {};
        slot->set_closer([this, name] { closed += name; });
        return std::move(*slot);
    }
};

TEST_F(Slots, TheLongestWaitingGivesWayAndBusyOnesNever) {
    sv::ConnectionSlot a = admit('a'), b = admit('b'), c = admit('c');
    a.idle();
    b.idle();
    c.idle();
    // a's request came and went after b and c began to wait: b has waited longest.
    ASSERT_TRUE(a.busy());
    a.idle();
    sv::ConnectionSlot d = admit('d');
    EXPECT_EQ(closed, "b");
    EXPECT_EQ(slots.taken(), 3u);
    EXPECT_FALSE(b.busy()) << "its head came too late: it answers and closes";

    ASSERT_TRUE(c.busy());
    ASSERT_TRUE(d.busy());
    sv::ConnectionSlot e = admit('e');  // a is the only one waiting
    EXPECT_EQ(closed, "ba");
    ASSERT_TRUE(e.busy());
    EXPECT_FALSE(slots.admit()) << "every slot has a request in flight";
    EXPECT_EQ(closed, "ba");

    // Closed ones give back nothing; a busy one that ends frees its slot.
    a.release();
    b.release();
    EXPECT_EQ(slots.taken(), 3u);
    EXPECT_FALSE(slots.admit());
    c.release();
    EXPECT_EQ(slots.taken(), 2u);
    sv::ConnectionSlot f = admit('f');
    EXPECT_EQ(closed, "ba");
}

// With nobody waiting for a request, the connection whose body has come
// slowest gives way; one waiting for its request still goes first, and one
// whose body is in is busy again.
TEST_F(Slots, WithoutAnIdleOneTheSlowestBodyGivesWay) {
    using namespace std::chrono_literals;
    const auto now = std::chrono::steady_clock::now();
    sv::ConnectionSlot a = admit('a'), b = admit('b'), c = admit('c');
    a.reading_body(now - 2s, 4000);  // 2 KB a second
    b.reading_body(now - 1s, 100);   // 100 bytes a second: the slowest
    c.reading_body(now, 0);
    EXPECT_TRUE(c.body_read());      // its body came: busy again, then done
    c.idle();
    sv::ConnectionSlot d = admit('d');
    EXPECT_EQ(closed, "c") << "one waiting for its request goes first";
    ASSERT_TRUE(d.busy());
    sv::ConnectionSlot e = admit('e');
    EXPECT_EQ(closed, "cb");
    EXPECT_FALSE(b.body_read()) << "its body came too late: it ends and closes";
    EXPECT_TRUE(a.body_read());
    ASSERT_TRUE(e.busy());
    EXPECT_FALSE(slots.admit()) << "every slot has a request in flight";
    EXPECT_EQ(closed, "cb");
}

// Holders move their slots between waiting and busy without a lock while
// newer connections keep taking slots from the waiting, and a holder whose
// slot was taken comes back as a new connection: each slot given away has its
// closer called once and is told to its holder, and the count never passes
// the cap.
TEST(SlotsRace, EachSlotGivenAwayIsClosedOnceAndToldToItsHolder) {
    constexpr int kHolders = 4;
    sv::ConnectionSlots slots(kHolders);
    std::vector<std::atomic<int>> closes(kHolders);
    std::vector<int> told(kHolders, 0);
    std::atomic<bool> stop = false;
    std::atomic<bool> over_cap = false;
    auto admit_for = [&](int i) {
        for (;;) {
            if (auto slot = slots.admit()) {
                slot->set_closer([&closes, i] { closes[i].fetch_add(1); });
                return std::move(*slot);
            }
            std::this_thread::yield();
        }
    };
    std::vector<std::optional<sv::ConnectionSlot>> held(kHolders);
    std::vector<std::thread> holders;
    std::atomic<int> ready = 0;
    for (int i = 0; i < kHolders; ++i) {
        holders.emplace_back([&, i] {
            held[i] = admit_for(i);
            ready.fetch_add(1);
            while (!stop.load()) {
                held[i]->idle();
                if (held[i]->busy()) continue;
                ++told[i];
                held[i] = admit_for(i);
            }
        });
    }
    auto given_away = [&] {
        int n = 0;
        for (const auto& c : closes) n += c.load();
        return n;
    };
    while (ready.load() < kHolders) std::this_thread::yield();
    // Newer connections that come and go, until enough slots have changed
    // hands however few cores the threads share.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (given_away() < 50 && std::chrono::steady_clock::now() < until) {
        if (auto slot = slots.admit()) slot->busy();
        if (slots.taken() > kHolders) over_cap = true;
    }
    stop = true;
    for (auto& t : holders) t.join();
    EXPECT_FALSE(over_cap);
    int given = 0;
    for (int i = 0; i < kHolders; ++i) {
        const bool last_taken = !held[i]->busy();
        EXPECT_EQ(closes[i].load(), told[i] + (last_taken ? 1 : 0)) << i;
        given += closes[i].load();
    }
    EXPECT_GE(given, 50) << "too few slots changed hands for the race to have run";
}

}  // namespace slots_test
