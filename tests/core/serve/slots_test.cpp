// Which connection gives its slot when a listener is at its cap: the one that
// has waited longest for a request, never one with a request in flight.

#include "core/serve/slots.hpp"

#include <gtest/gtest.h>

#include <string>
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

}  // namespace slots_test
