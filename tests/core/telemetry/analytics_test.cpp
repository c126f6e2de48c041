// The analytics record and the persisted queue: the event's exact JSON, the
// file's reading and writing, age and length limits, the batches the queue
// is published in and what goes again after a lost connection.

#include "core/telemetry/analytics.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core/log/capture.hpp"
#include "core/settings/paths.hpp"
#include "core/base/rfc3339.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;

const system_clock::time_point kNow = system_clock::time_point(1'900'000'000s);

AnalyticsEnvelope event_at(std::string name, system_clock::time_point at) {
    return new_analytics_event(name, at);
}

class AnalyticsFile : public ::testing::Test {
protected:
    strell_test_support::TempDir tmp{"analytics"};
    fs::path root = tmp.path();
    void write(const std::string& text) {
        fs::create_directories(paths::analytics_file(root).parent_path());
        std::ofstream(paths::analytics_file(root), std::ios::binary | std::ios::trunc) << text;
    }
};

TEST(AnalyticsEnvelope, WritesItsMembersInOrderWithTheTimeInUtc) {
    boost::json::object props;
    props["b"] = 1;
    props["a"] = "x";
    AnalyticsEnvelope e = new_analytics_event("routing_configuration_applied",
                                              system_clock::time_point(1'900'000'000s) + 1234500ns, props);
    EXPECT_TRUE(std::regex_match(e.event_id,
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << e.event_id;
    e.event_id = "id";
    EXPECT_EQ(json::write_compact(e),
              R"({"event":"routing_configuration_applied","event_id":"id","occurred_at":"2030-03-17T17:46:40.0012345Z",)"
              R"("schema_version":1,"release":"2.5.3","consent_generation":0,"properties":{"b":1,"a":"x"}})");
    EXPECT_EQ(new_analytics_event("x", kNow).properties, boost::json::object{});
}

TEST(AnalyticsEnvelope, TimesKeepOnlyTheFractionThereIs) {
    const std::pair<system_clock::time_point, std::string> cases[] = {
        {system_clock::time_point(0s), "1970-01-01T00:00:00Z"},
        {kNow, "2030-03-17T17:46:40Z"},
        {kNow + 500ms, "2030-03-17T17:46:40.5Z"},
        {kNow + 100ns, "2030-03-17T17:46:40.0000001Z"},
    };
    for (const auto& [at, text] : cases) {
        EXPECT_EQ(format_rfc3339_utc(at), text);
        EXPECT_EQ(parse_rfc3339(text), at) << text;
    }
    // Whole seconds reach the last second of 9999, past the system clock's range.
    const std::chrono::sys_seconds last{253'402'300'799s};
    EXPECT_EQ(format_rfc3339_utc(last), "9999-12-31T23:59:59Z");
    EXPECT_EQ(parse_rfc3339_seconds("9999-12-31T23:59:59Z"), last);
    EXPECT_FALSE(parse_rfc3339("9999-12-31T23:59:59Z"));
}

TEST(AnalyticsEnvelope, ReadingNeedsEveryMemberAndEachOnce) {
    const std::string whole =
        R"({"event":"e","event_id":"i","occurred_at":"2030-03-17T17:46:40Z","schema_version":1,"release":"2.5.3",)"
        R"("consent_generation":3,"properties":{}})";
    auto read = json::read_text<AnalyticsEnvelope>(whole);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->consent_generation, 3u);
    auto missing = json::read_text<AnalyticsEnvelope>(R"({"event":"e"})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().text().find("missing field `event_id`"), std::string::npos) << missing.error().text();
    auto twice = json::read_text<AnalyticsEnvelope>(whole.substr(0, whole.size() - 1) + R"(,"event":"f"})");
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().text().find("duplicate field `event`"), std::string::npos) << twice.error().text();
}

TEST_F(AnalyticsFile, MissingIsEmptyAndSilentAWrongShapeWarnsAndIsEmpty) {
    log::Capture logs;
    EXPECT_TRUE(load_unsent_analytics(root, kNow).queue.empty());
    EXPECT_EQ(logs.events().size(), 0u) << logs.text();

    write("{}");
    AnalyticsState empty = load_unsent_analytics(root, kNow);
    EXPECT_FALSE(empty.device);
    EXPECT_EQ(logs.events().size(), 0u) << logs.text();

    write(R"({"queue":5})");
    EXPECT_TRUE(load_unsent_analytics(root, kNow).queue.empty());
    ASSERT_TRUE(logs.find(log::Level::Warn, "analytics file unreadable; its events are dropped")) << logs.text();

    write("5");
    logs.clear();
    EXPECT_TRUE(load_unsent_analytics(root, kNow).queue.empty());
    auto warned = logs.find(log::Level::Warn, "analytics file unreadable; its events are dropped");
    ASSERT_TRUE(warned) << logs.text();
    ASSERT_TRUE(warned->field("error"));
    EXPECT_NE(warned->field("error")->find("struct Analytics"), std::string::npos) << *warned->field("error");

    write(R"({"queue":[{"event":1}]})");
    logs.clear();
    EXPECT_TRUE(load_unsent_analytics(root, kNow).queue.empty());
    ASSERT_TRUE(logs.find(log::Level::Warn, "analytics file unreadable; its events are dropped")) << logs.text();
}

TEST_F(AnalyticsFile, SavedStateReadsBackAndExpiredEventsAreDroppedAtLoad) {
    AnalyticsState s;
    s.device = "d1";
    s.applied_version = 9;
    s.ready_attempt = "a1";
    push_analytics_event(s, event_at("too_old", kNow - kAnalyticsMaxAge - 1s), 3);
    push_analytics_event(s, event_at("seven_days", kNow - kAnalyticsMaxAge), 3);
    push_analytics_event(s, event_at("ahead", kNow + 1h), 3);
    AnalyticsEnvelope unreadable = event_at("unreadable", kNow);
    unreadable.occurred_at = "yesterday";
    push_analytics_event(s, unreadable, 3);
    save_analytics_state(s, root);

    AnalyticsState back = load_unsent_analytics(root, kNow);
    EXPECT_EQ(back.device, "d1");
    EXPECT_EQ(back.applied_version, 9u);
    EXPECT_EQ(back.ready_attempt, "a1");
    ASSERT_EQ(back.queue.size(), 2u);
    EXPECT_EQ(back.queue[0].event, "seven_days");
    EXPECT_EQ(back.queue[1].event, "ahead");
    EXPECT_EQ(back.queue[0].consent_generation, 3u);

    AnalyticsState bare;
    EXPECT_EQ(write_analytics_state(bare), R"({"queue":[]})");
}

TEST_F(AnalyticsFile, ASaveThatFailsWarnsAndKeepsTheEvents) {
    log::Capture logs;
    std::ofstream(paths::state_dir(root)) << "x";  // a file where the folder belongs
    AnalyticsState s;
    push_analytics_event(s, event_at("kept", kNow), 1);
    save_analytics_state(s, root);
    EXPECT_TRUE(logs.find(log::Level::Warn, "analytics not saved")) << logs.text();
    EXPECT_EQ(s.queue.size(), 1u);
}

TEST(AnalyticsQueue, TheLastFiveThousandPushesStay) {
    AnalyticsState s;
    for (int i = 0; i <= 5000; ++i) push_analytics_event(s, event_at(std::to_string(i), kNow), 1);
    ASSERT_EQ(s.queue.size(), 5000u);
    EXPECT_EQ(s.queue.front().event, "1");
    EXPECT_EQ(s.queue.back().event, "5000");
}

TEST(AnalyticsQueue, OneEventGoesBareMoreGoInFifties) {
    AnalyticsState s;
    EXPECT_FALSE(next_analytics_batch(s, kNow));
    for (int i = 0; i < 51; ++i) push_analytics_event(s, event_at(std::to_string(i), kNow), 2);
    auto first = next_analytics_batch(s, kNow);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->count, 50u);
    EXPECT_EQ(first->payload.rfind(R"({"events":[{"event":"0",)", 0), 0u) << first->payload.substr(0, 80);
    EXPECT_EQ(s.queue.size(), 51u);  // taking a batch leaves the queue alone
    mark_analytics_sent(s, first->count, std::chrono::steady_clock::time_point{});
    auto second = next_analytics_batch(s, kNow);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->count, 1u);
    EXPECT_EQ(second->payload, json::write_compact(s.queue.front()));
}

TEST(AnalyticsQueue, WhatWentWithinFortySecondsOfALossGoesAgainInOrder) {
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    struct Case {
        std::chrono::seconds lost_after;
        bool again;
    };
    for (const Case c : {Case{30s, true}, Case{40s, true}, Case{41s, false}}) {
        AnalyticsState s;
        for (const char* name : {"a", "b", "c"}) push_analytics_event(s, event_at(name, kNow), 1);
        mark_analytics_sent(s, 2, t0);
        EXPECT_EQ(requeue_recent_analytics(s, t0 + c.lost_after), c.again) << c.lost_after.count();
        std::vector<std::string> names;
        for (const auto& e : s.queue) names.push_back(e.event);
        const std::vector<std::string> want =
            c.again ? std::vector<std::string>{"a", "b", "c"} : std::vector<std::string>{"c"};
        EXPECT_EQ(names, want) << c.lost_after.count();
        EXPECT_TRUE(s.recently_sent.empty());
    }
    // Sending again forgets entries past the window.
    AnalyticsState s;
    for (const char* name : {"a", "b"}) push_analytics_event(s, event_at(name, kNow), 1);
    mark_analytics_sent(s, 1, t0);
    mark_analytics_sent(s, 1, t0 + 41s);
    ASSERT_EQ(s.recently_sent.size(), 1u);
    EXPECT_EQ(s.recently_sent.front().event.event, "b");
}

TEST(AnalyticsQueue, ANewRegistrationStartsFromNothing) {
    AnalyticsState s;
    s.device = "d1";
    s.applied_version = 4;
    s.ready_attempt = "a";
    push_analytics_event(s, event_at("x", kNow), 1);
    mark_analytics_sent(s, 1, std::chrono::steady_clock::time_point{});
    push_analytics_event(s, event_at("y", kNow), 1);
    EXPECT_FALSE(adopt_registration(s, std::string("d1")));
    EXPECT_EQ(s.queue.size(), 1u);
    EXPECT_TRUE(adopt_registration(s, std::string("d2")));
    EXPECT_EQ(s.device, "d2");
    EXPECT_TRUE(s.queue.empty());
    EXPECT_TRUE(s.recently_sent.empty());
    EXPECT_FALSE(s.applied_version);
    EXPECT_FALSE(s.ready_attempt);
    EXPECT_TRUE(adopt_registration(s, std::nullopt));
    EXPECT_FALSE(s.device);
}

}  // namespace
}  // namespace strell_core::telemetry
