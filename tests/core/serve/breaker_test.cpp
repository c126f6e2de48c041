/*
 * Drives the circuit breaker through its life: failures are counted per key, the third opens it
 * for 30 s, and after that one caller at a time is let through as a probe. A manual clock supplies
 * the time, so tests cross open periods without sleeping. The fixture's helpers record a failure
 * and detect a raised auth notice, while breaker_allow is the call that claims a probe and so
 * changes what later calls see. The remaining tests cover concurrent callers, trouble marks, the
 * snapshot of long-failing destinations with its pruning, and how a key is derived from a placed
 * destination.
 */
#include "core/serve/breaker.hpp"
#include "core/runtime/spawn.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <thread>

#include "tests/core/routing/fixture.hpp"

namespace {

using namespace routing_test;
namespace sv = strell_core::serve;
using strell_core::runtime::ManualClock;
using FC = sv::FailureClass;

struct BreakerTest : ::testing::Test {
    // The clock must stay declared before the breaker: members are built in this order, and the
    // breaker's initialiser takes the clock.
    ManualClock clock;
    sv::Breaker breaker{sv::kBreakerOpenFor, sv::kBreakerThreshold, clock};
    const std::string k = "cloud:openai:m";
    const st::Destination dest = key("k1", "openai", "m");

    // Without `at`, the attempt counts as started now; pass an earlier time for a slow attempt.
    // Passing std::nullopt for `d` records a failure that names no destination.
    void fail(std::string_view key, FC c = FC::Outage, bool immediate = false,
              std::optional<rt::SteadyTime> at = std::nullopt,
              std::optional<st::Destination> d = st::Destination{st::DestinationKey{"k1", "openai", "m"}}) {
        sv::breaker_record_failure(breaker, key, d, std::nullopt, c, immediate, at.value_or(clock.now()));
    }

    // True when the auth notice has a raise waiting for the next wait.
    bool auth_raised() {
        boost::asio::io_context io;
        bool woke = false;
        auto wait = [&]() -> boost::asio::awaitable<void> {
            co_await breaker.auth_notice().notified();
            woke = true;
        };
        strell_core::runtime::spawn(io.get_executor(), "auth notice waiter", wait());
        // poll() runs whatever is ready and returns without blocking, so `woke` stays false when
        // no raise is pending. A true result uses up the raise.
        io.poll();
        io.stop();
        return woke;
    }
};

TEST_F(BreakerTest, OpensAtTheThresholdCountedFromTheAttemptsStart) {
    fail(k);
    fail(k);
    EXPECT_TRUE(sv::breaker_allow(breaker, k));
    // breaker_state reports that there is something on record, not that the breaker is open: two
    // failures make it true while calls are still allowed.
    EXPECT_TRUE(sv::breaker_state(breaker, k));
    // The third attempt began 5 s ago, so the open period ends 25 s from now rather than 30 s.
    const rt::SteadyTime third_start = clock.now() - 5s;
    fail(k, FC::Outage, false, third_start);
    EXPECT_EQ(breaker.entry(k)->open_until, third_start + 30s);

    clock.advance(24s);
    EXPECT_FALSE(sv::breaker_peek(breaker, k));
    EXPECT_FALSE(sv::breaker_allow(breaker, k));
    // This lands exactly on open_until, which already counts as over.
    clock.advance(1s);
    EXPECT_TRUE(sv::breaker_peek(breaker, k));
    EXPECT_FALSE(auth_raised());
}

TEST_F(BreakerTest, OpensAtOnceForAuthAndOffline) {
    // One auth failure lifts the count straight to the threshold of 3 and raises the auth notice.
    // The immediate outage below opens just as fast but raises nothing.
    fail(k, FC::Auth);
    EXPECT_EQ(breaker.entry(k)->failures, 3u);
    EXPECT_FALSE(sv::breaker_allow(breaker, k));
    EXPECT_TRUE(auth_raised());
    EXPECT_FALSE(auth_raised());  // one raise, one wake

    const std::string offline = "cloud:anthropic:m";
    fail(offline, FC::Outage, true);
    EXPECT_FALSE(sv::breaker_allow(breaker, offline));
    EXPECT_FALSE(auth_raised());

    const std::string counted = "cloud:gemini:m";
    for (int i = 0; i < 3; ++i) fail(counted);
    // Only an entry opened by an immediate failure is forgotten here. One that reached the
    // threshold by counting stays open, and an unknown key gives false.
    EXPECT_FALSE(sv::breaker_reset_after_offline(breaker, counted));
    EXPECT_TRUE(sv::breaker_reset_after_offline(breaker, offline));
    EXPECT_FALSE(breaker.entry(offline));
    EXPECT_TRUE(sv::breaker_allow(breaker, offline));
    EXPECT_FALSE(sv::breaker_allow(breaker, counted));
    EXPECT_FALSE(sv::breaker_reset_after_offline(breaker, "never-seen"));
}

TEST_F(BreakerTest, GrantsOneProbePerOpenPeriod) {
    for (int i = 0; i < 3; ++i) fail(k);
    clock.advance(30s);
    EXPECT_TRUE(sv::breaker_allow(breaker, k));   // the probe
    EXPECT_FALSE(sv::breaker_allow(breaker, k));  // everyone else
    // Granting the probe started a new 30 s period. The probe has not reported back, yet another
    // is granted when that period ends, so a lost probe can't block the key for good.
    clock.advance(29s);
    EXPECT_FALSE(sv::breaker_allow(breaker, k));
    clock.advance(1s);
    EXPECT_TRUE(sv::breaker_allow(breaker, k));

    // The probe's failure keeps it open from the probe's start.
    const rt::SteadyTime probe_start = clock.now();
    // The probe takes 2 s to fail, but the new period still runs from its start, ending at
    // probe_start + 30 s and not + 32 s.
    clock.advance(2s);
    fail(k, FC::Outage, false, probe_start);
    EXPECT_EQ(breaker.entry(k)->open_until, probe_start + 30s);

    // A probe that answers closes it.
    clock.advance(30s);
    ASSERT_TRUE(sv::breaker_allow(breaker, k));
    sv::breaker_reset(breaker, k);
    EXPECT_FALSE(sv::breaker_state(breaker, k));
    EXPECT_TRUE(sv::breaker_allow(breaker, k));
    // The second call matters: a closed breaker lets everyone through, where an expired open one
    // would grant a single probe.
    EXPECT_TRUE(sv::breaker_allow(breaker, k));
}

TEST_F(BreakerTest, TheProbeIsGrantedToOneCallerAmongMany) {
    for (int i = 0; i < 3; ++i) fail(k);
    clock.advance(31s);
    std::atomic<int> granted{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&] {
            // The clock stands still during all 400 calls, so they fall into the same period and
            // exactly one may succeed.
            for (int j = 0; j < 50; ++j)
                if (sv::breaker_allow(breaker, k)) granted.fetch_add(1);
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(granted.load(), 1);
}

// Over many open periods, with failures of other destinations recorded by
// the same threads, each period's probe goes to exactly one caller.
TEST_F(BreakerTest, EveryOpenPeriodGrantsOneProbeUnderContention) {
    constexpr int kPeriods = 100;
    for (int i = 0; i < 3; ++i) fail(k);
    std::vector<int> granted(kPeriods, 0);
    for (int period = 0; period < kPeriods; ++period) {
        // Each round moves 1 s past the 30 s period opened by the round before, so a new probe is
        // due.
        clock.advance(31s);
        std::atomic<int> count{0};
        // Holds the threads back until all of them exist; otherwise the first could finish before
        // the last had started and there would be little contention.
        std::atomic<bool> go{false};
        std::vector<std::thread> callers;
        for (int i = 0; i < 6; ++i)
            callers.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                for (int j = 0; j < 20; ++j) {
                    if (sv::breaker_allow(breaker, k)) count.fetch_add(1);
                    // Each thread fails its own key, so entries are added and changed while others
                    // compete for the probe of `k`.
                    fail("cloud:other:" + std::to_string(i), FC::Outage, false, clock.now());
                }
            });
        go = true;
        for (auto& t : callers) t.join();
        granted[static_cast<std::size_t>(period)] = count.load();
        // The probe failed: open again from now.
        fail(k, FC::Outage, false, clock.now());
    }
    EXPECT_EQ(granted, std::vector<int>(kPeriods, 1));
}

TEST_F(BreakerTest, AFailureSlowerThanTheOpenTimeIsProbedAtOnce) {
    fail(k);
    fail(k);
    // The open period would have ended 10 s ago, so the first call is the probe at once. Its own
    // period runs from now, which is why the second call is refused.
    fail(k, FC::Outage, false, clock.now() - 40s);
    EXPECT_TRUE(sv::breaker_allow(breaker, k));
    EXPECT_FALSE(sv::breaker_allow(breaker, k));
}

TEST_F(BreakerTest, TroubleMarks) {
    for (int i = 0; i < 3; ++i) fail(k);
    // With false the mark is added on top and the count and open period survive. With true, as
    // used below, everything but the mark is wiped and calls flow again.
    sv::breaker_mark_trouble(breaker, k, false);
    EXPECT_FALSE(sv::breaker_allow(breaker, k));
    EXPECT_EQ(breaker.entry(k)->failures, 3u);
    EXPECT_TRUE(breaker.entry(k)->troubled);

    sv::breaker_mark_trouble(breaker, k, true);
    sv::BreakerEntry fresh_but_troubled;
    fresh_but_troubled.troubled = true;
    EXPECT_EQ(breaker.entry(k), fresh_but_troubled);
    EXPECT_TRUE(sv::breaker_allow(breaker, k));
    EXPECT_TRUE(sv::breaker_state(breaker, k));

    // A counted failure clears the trouble mark.
    fail(k);
    EXPECT_FALSE(breaker.entry(k)->troubled);

    // Marking a key never seen before creates its entry.
    sv::breaker_mark_trouble(breaker, "peer:http://x", false);
    EXPECT_TRUE(sv::breaker_state(breaker, "peer:http://x"));
    EXPECT_FALSE(sv::breaker_state(breaker, "local"));
}

TEST_F(BreakerTest, SnapshotListsLongFailingDestinationsOldestFirst) {
    // Nine destinations failing for 200 s, the first failures 10 s apart.
    const rt::SteadyTime start = clock.now();
    for (int i = 0; i < 9; ++i) {
        // The first to fail, id0, gets key k8 and the last, id8, gets k0, so a snapshot in key
        // order would come out reversed.
        const std::string key_i = "k" + std::to_string(8 - i);  // keys run against the time order
        const st::Destination d = key("id" + std::to_string(i), "openai", "m");
        sv::breaker_record_failure(breaker, key_i, d, "rule", FC::Outage, false, start + std::chrono::seconds(10 * i));
        // The second failure has another class, which shows that the snapshot reports the latest
        // class together with the first failure's time.
        sv::breaker_record_failure(breaker, key_i, d, "rule", FC::ModelNotFound, false,
                                   start + std::chrono::seconds(10 * i + 200));
    }
    // One whose failures span less than the minimum span, one without a destination.
    sv::breaker_record_failure(breaker, "short", dest, std::nullopt, FC::Outage, false, start);
    sv::breaker_record_failure(breaker, "short", dest, std::nullopt, FC::Outage, false, start + 179s);
    fail("anonymous", FC::Outage, false, start, std::nullopt);
    fail("anonymous", FC::Outage, false, start + 500s, std::nullopt);

    auto snap = sv::breaker_snapshot(breaker, 180s, start + 290s);
    // All nine span 200 s, more than the 180 s asked for, but the list stops at eight. The newest,
    // id8, is the one left out.
    ASSERT_EQ(snap.size(), 8u);
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(snap[i].destination, key("id" + std::to_string(i), "openai", "m"));
        EXPECT_EQ(snap[i].since, start + std::chrono::seconds(10 * i));
        EXPECT_EQ(snap[i].failure_class, FC::ModelNotFound);
        EXPECT_EQ(snap[i].rule_id, "rule");
    }
    // The nine, "short" and "anonymous": the limit of eight applies to the snapshot and not to
    // what is stored.
    EXPECT_EQ(sv::breaker_list(breaker).size(), 11u);

    // Pruning forgets entries whose latest failure is twice the span old.
    // The latest failures lie at start+179 s ("short") and start+200..280 s.
    auto later = sv::breaker_snapshot(breaker, 180s, start + 200s + 360s);
    // The cutoff is 560 - 360 = 200 s after start, and id0 failed exactly then, so an age equal to
    // twice the span is already pruned. Its removal makes room for id8.
    EXPECT_EQ(later.size(), 8u);  // id0 (latest at +200 s) is gone, id1..id8 stay
    EXPECT_EQ(later.front().destination, key("id1", "openai", "m"));
    EXPECT_FALSE(breaker.entry("short"));
    EXPECT_FALSE(breaker.entry("k8"));
    // An entry without a recorded failure is never pruned.
    EXPECT_TRUE(breaker.entry("anonymous"));
    // Called for its pruning alone; the returned list is not needed.
    sv::breaker_snapshot(breaker, 180s, start + 10h);
    auto left = sv::breaker_list(breaker);
    EXPECT_EQ(left, std::vector<std::string>{"anonymous"});
}

TEST(BreakerKey, FromThePolicyDestinationElseTheTarget) {
    const rt::ProviderEntry* openai = rt::cloud_provider("openai");
    struct Case {
        const char* name;
        rt::PlacedDestination placed;
        std::string key;
    };
    // A destination that can be described gives a JSON key with its rule, null if there is none;
    // otherwise the key comes from the target. The peer's address is absent from the JSON form, so
    // a peer that moves keeps its entry, and quotes in a rule id are escaped.
    const std::vector<Case> cases = {
        {"own cloud route", {std::nullopt, std::nullopt, std::nullopt, rt::CloudTarget{"m1", "sk", openai}, std::nullopt},
         "cloud:openai:m1"},
        {"local", {device(), std::nullopt, std::nullopt, rt::LocalTarget{8150}, 0}, "local"},
        {"own peer route", {std::nullopt, std::nullopt, std::nullopt, rt::PeerTarget{"http://10.0.0.2:8100"}, std::nullopt},
         "peer:http://10.0.0.2:8100"},
        {"key without rule",
         {key("k1", "openai", "m1"), std::nullopt, std::nullopt, rt::CloudTarget{"m1", "sk", openai}, 0},
         R"({"rule":null,"dest":{"kind":"key","key_id":"k1","provider":"openai","model":"m1"}})"},
        {"peer under a rule",
         {peer("d1", "pm", "http://10.0.0.2:8100"), "r\"1", "pm", rt::PeerTarget{"http://10.0.0.2:8100"}, 1},
         R"({"rule":"r\"1","dest":{"kind":"peer","device_id":"d1","model":"pm"}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sv::breaker_key(c.placed), c.key);
    }
    // This is why the "local" case above takes its key from the target although it has a
    // destination.
    EXPECT_EQ(strell_core::state::describe_destination(device()), std::nullopt);
}

}  // namespace
