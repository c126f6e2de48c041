/*
 * Exercises the object that records log events while it lives, so that tests can ask what was
 * logged. The tests go from its effect on which levels are enabled, through filtering by target
 * and the ways to search what it holds, to events from several threads and waiting for one to
 * arrive. Captures work side by side: an event goes to each live one whose targets match it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/log/capture.hpp"

// This test program never sets up logging, so nothing below passes any filter
// on its own: whatever a capture sees, it sees through the capture.

namespace {

using namespace strell_core::log;
using namespace std::chrono_literals;

// A capture's lifetime is what switches logging on: Error is disabled before it, Trace is enabled
// within the block, and Error is disabled again after it.
TEST(Capture, RecordsEveryLevelOnlyWhileAlive) {
    EXPECT_FALSE(enabled(Level::Error, "strell_core::fsutil"));
    {
        Capture logs;
        EXPECT_TRUE(enabled(Level::Trace, "strell_core::fsutil"));
        LOG_TRACE("strell_core::fsutil", "deep detail", {"step", 1});
        LOG_ERROR("tarnwick", "failed", {"error", "disk full"});
        LOG_INFO("strell_core::serve", "no fields");
        const auto events = logs.events();
        ASSERT_EQ(events.size(), 3u) << logs.text();
        EXPECT_EQ(events[0].level, Level::Trace);
        EXPECT_EQ(events[0].target, "strell_core::fsutil");
        EXPECT_EQ(events[1].message, "failed");
        EXPECT_TRUE(events[2].fields.empty());
    }
    EXPECT_FALSE(enabled(Level::Error, "strell_core::fsutil"));
    // A new capture starts empty; it does not see the three events of the earlier one.
    Capture later;
    LOG_INFO("tarnwick", "after");
    EXPECT_EQ(later.events().size(), 1u);
}

// Targets match on whole `::` parts. "c" is missed because `fsutils` merely starts with the same
// letters, and "d" because a parent is not beneath its child, which leaves "abe". The capture
// without targets still gets all five.
TEST(Capture, OnlyItsTargetsAndBeneath) {
    Capture outer;
    Capture fsutil{"strell_core::fsutil", "tarnwick::ui"};
    EXPECT_TRUE(enabled(Level::Trace, "strell_core::fsutil::atomic"));

    LOG_DEBUG("strell_core::fsutil", "a");
    LOG_DEBUG("strell_core::fsutil::atomic", "b");
    LOG_DEBUG("strell_core::fsutils", "c");
    LOG_DEBUG("strell_core", "d");
    LOG_DEBUG("tarnwick::ui::prompt", "e");

    std::string seen;
    for (const auto& e : fsutil.events()) seen += e.message;
    EXPECT_EQ(seen, "abe");
    EXPECT_EQ(outer.events().size(), 5u);
}

TEST(Capture, TargetedCaptureLeavesOthersDisabled) {
    Capture fsutil{"strell_core::fsutil"};
    EXPECT_FALSE(enabled(Level::Error, "strell_core::serve"));
}

TEST(Capture, Queries) {
    Capture logs;
    LOG_INFO("a", "same", {"n", 1});
    LOG_WARN("strell_core::fsutil", "could not replace", {"error", "disk full"}, {"path", "/x"});
    LOG_INFO("a", "same", {"n", 2});

    EXPECT_TRUE(logs.contains(Level::Warn, "could not replace"));
    // Listed fields may come in any order and need not be all the event has, but a value must
    // match in full: "disk ful" fails.
    EXPECT_TRUE(logs.contains(Level::Warn, "could not replace", {{"error", "disk full"}}));
    EXPECT_TRUE(logs.contains(Level::Warn, "could not replace", {{"path", "/x"}, {"error", "disk full"}}));
    EXPECT_FALSE(logs.contains(Level::Warn, "could not replace", {{"error", "disk ful"}}));
    EXPECT_FALSE(logs.contains(Level::Warn, "could not replace", {{"reason", "disk full"}}));
    EXPECT_FALSE(logs.contains(Level::Error, "could not replace"));
    // Values are compared as text, so the integer 2 is asked for as "2". The first "same" event
    // has n=1, so the search must go on past it.
    EXPECT_TRUE(logs.contains(Level::Info, "same", {{"n", "2"}}));

    const auto first = logs.find("same");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first->field("n"), "1");
    // An absent field gives a null pointer, so it must be checked before it is dereferenced.
    EXPECT_EQ(first->field("missing"), nullptr);
    EXPECT_FALSE(logs.find(Level::Warn, "same"));
    EXPECT_FALSE(logs.find("nothing like it"));
    EXPECT_EQ(logs.count("same"), 2u);
    EXPECT_EQ(logs.count_if([](const Event& e) { return e.field("error") != nullptr; }), 1u);
    // Level names are padded on the left to five characters, and strings are quoted while numbers
    // are not.
    EXPECT_EQ(logs.text(),
              " INFO a: same n=1\n"
              " WARN strell_core::fsutil: could not replace error=\"disk full\" path=\"/x\"\n"
              " INFO a: same n=2\n");

    logs.clear();
    EXPECT_TRUE(logs.events().empty());
}

// Eight threads log 500 events each, so the open capture must hold 4000 and the narrow one the 500
// of thread 3. Lines of different threads may mix freely.
TEST(Capture, ManyThreads) {
    constexpr int kThreads = 8;
    constexpr int kEach = 500;
    Capture logs;
    Capture narrow{"worker::3"};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            const auto target = "worker::" + std::to_string(t);
            for (int i = 0; i < kEach; ++i) LOG_DEBUG(target, "tick", {"i", i});
        });
    for (auto& th : threads) th.join();

    const auto events = logs.events();
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads * kEach));
    // Each thread's events keep their order.
    std::vector<int> next(kThreads, 0);
    for (const auto& e : events) {
        // Skips the eight characters of "worker::" to get the thread's number.
        const int t = std::stoi(e.target.substr(8));
        EXPECT_EQ(*e.field("i"), std::to_string(next[t]++));
    }
    EXPECT_EQ(narrow.count("tick"), static_cast<std::size_t>(kEach));
}

TEST(Capture, WaitsForEventsFromOtherThreads) {
    Capture logs;
    LOG_INFO("a", "early");
    // A zero wait succeeds because events already recorded count too.
    EXPECT_TRUE(logs.wait_for("early", 0ms));

    std::thread later([] {
        std::this_thread::sleep_for(20ms);
        LOG_INFO("a", "noise");
        LOG_WARN("a", "ready", {"attempt", 2});
    });
    // The message is tested first for a reason: the "noise" event has no `attempt` field, and
    // dereferencing its null pointer would crash. Ten seconds is a ceiling; the wait ends once the
    // event comes.
    EXPECT_TRUE(logs.wait_until([](const Event& e) { return e.message == "ready" && *e.field("attempt") == "2"; },
                                10s));
    later.join();
    // Runs after the join, so nothing else can log and the wait must run out.
    EXPECT_FALSE(logs.wait_for("never", 20ms));
}

}  // namespace
