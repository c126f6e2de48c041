// What the client session does at its limits: a subscriber that does not
// keep up, messages larger than it reassembles, the two reliability channels
// of the router and a random source that has nothing to give.

#include <gtest/gtest.h>

#include <openssl/rand.h>

#include "core/log/capture.hpp"
#include "tests/core/transport/zenoh/session_fixture.hpp"
#include "tests/support/zenoh_router.hpp"
#include "tests/support/patience.hpp"

namespace strell_core::transport::zenoh {
namespace {

using namespace std::chrono_literals;
using log::Capture;
using log::Level;
using strell_test_support::ZenohRouter;
using strell_test_support::ZenohRouterOptions;
using SessionLimits = session_testing::SessionTest;

const std::string kInbox = "vexel/devices/d1/commands/inbox";

TEST_F(SessionLimits, ASubscriberThatDoesNotKeepUpCostsSamplesNotTheSession) {
    Capture logs{"strell_core::transport::zenoh"};
    ZenohRouterOptions o;
    // Short, but not so short that a busy machine misses it.
    o.lease = strell_test_support::patience(300ms);
    ZenohRouter router(o);
    auto settings = fast();
    settings.subscriber_queue = 4;
    auto s = open_ok({router.endpoint("tcp")}, settings);
    ASSERT_TRUE(s);
    auto sub = subscribe(s, kInbox);
    ASSERT_TRUE(router.wait_for_subscriptions(1));

    for (int i = 0; i < 40; ++i) router.send_put(kInbox, std::to_string(i));
    // Several of the router's leases go by while nobody reads the queue: its
    // keep-alives must still be read.
    std::this_thread::sleep_for(4 * o.lease);
    EXPECT_TRUE(s->has_router());
    EXPECT_EQ(router.sessions_opened(), 1u) << logs.text();
    EXPECT_TRUE(logs.contains(Level::Warn, "subscriber queue full; samples are dropped",
                              {{"key", kInbox}, {"capacity", "4"}}))
        << logs.text();
    EXPECT_EQ(logs.count("subscriber queue full; samples are dropped"), 1u) << "one warning per run of drops";

    // The queue kept the oldest samples, in order; the later ones were dropped.
    for (int i = 0; i < 4; ++i) {
        auto got = receive(sub);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->payload, std::to_string(i));
    }
    router.send_put(kInbox, "after");
    auto after = receive(sub);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->payload, "after");
    // Written just after the sample went into the queue, so it may trail it.
    logs.wait_for("subscriber queue has room again");
    EXPECT_TRUE(logs.contains(Level::Info, "subscriber queue has room again", {{"key", kInbox}, {"dropped", "36"}}))
        << logs.text();
}

TEST_F(SessionLimits, AFragmentedMessageBeyondTheLimitIsRefused) {
    struct Case {
        std::size_t limit;  // 0: the default
        std::size_t payload;
        bool delivered;
    };
    const Case cases[] = {
        {1000, 500, true},
        {1000, 3000, false},
        {0, 17u << 20, false},  // the default stops a router short of 17 MiB
    };
    for (const auto& c : cases) {
        Capture logs{"strell_core::transport::zenoh"};
        ZenohRouter router;
        auto settings = fast();
        if (c.limit) settings.max_message_size = c.limit;
        auto s = open_ok({router.endpoint("tcp")}, settings);
        ASSERT_TRUE(s);
        auto sub = subscribe(s, kInbox);
        ASSERT_TRUE(router.wait_for_subscriptions(1));

        const std::string big(c.payload, 'b');
        router.send_put(kInbox, big, c.payload < 65000 ? ZenohRouter::KeyForm::Fragmented : ZenohRouter::KeyForm::Full);
        router.send_put(kInbox, "next");
        auto first = receive(sub);
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(first->payload.size(), c.delivered ? c.payload : 4) << c.payload;
        const bool refused = logs.contains(Level::Warn, "fragmented message larger than max_message_size; dropped",
                                           {{"max_message_size", std::to_string(settings.max_message_size)}});
        EXPECT_EQ(refused, !c.delivered) << logs.text();
        if (c.delivered) {
            auto next = receive(sub);
            ASSERT_TRUE(next) << next.error();
            EXPECT_EQ(next->payload, "next");
        }
        EXPECT_TRUE(s->has_router()) << "a refused message does not end the session";
    }
}

TEST_F(SessionLimits, ReliableAndBestEffortHaveTheirOwnSequenceNumbers) {
    // Both of the router's channels start at its initial SN: after three
    // reliable frames the first best-effort frame carries that initial SN
    // again, and is new on its own channel.
    ZenohRouter router;
    auto s = open_ok({router.endpoint("tcp")});
    ASSERT_TRUE(s);
    auto sub = subscribe(s, kInbox);
    ASSERT_TRUE(router.wait_for_subscriptions(1));
    const std::pair<const char*, bool> sent[] = {
        {"r1", true}, {"r2", true}, {"r3", true}, {"b1", false}, {"r4", true}, {"b2", false},
    };
    for (const auto& [payload, reliable] : sent) router.send_put(kInbox, payload, ZenohRouter::KeyForm::Full, reliable);
    for (const auto& [payload, reliable] : sent) {
        auto got = receive(sub);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->payload, payload);
    }
}

// OpenSSL's random source replaced by one that always fails.
int no_random_bytes(unsigned char*, int) { return 0; }

TEST_F(SessionLimits, WithoutRandomBytesTheOpenFails) {
    ZenohRouter router;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const RAND_METHOD* original = RAND_get_rand_method();
    RAND_METHOD failing = *original;
    failing.bytes = no_random_bytes;
    failing.pseudorand = no_random_bytes;
    RAND_set_rand_method(&failing);
    auto r = open({router.endpoint("tcp")});
    RAND_set_rand_method(original);
#pragma GCC diagnostic pop
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no random bytes for the session's Zenoh id");
    EXPECT_EQ(router.sessions_opened(), 0u);
}

}  // namespace
}  // namespace strell_core::transport::zenoh
