// The outcome record of one request and the events it leaves on the queue.

#include "core/serve/outcome.hpp"

#include <gtest/gtest.h>

#include "core/json/write.hpp"

namespace {

namespace sv = strell_core::serve;
namespace runtime = strell_core::runtime;
using namespace std::chrono_literals;

// Checks which analytics events a request leaves on the queue, from its first attempt to its end,
// and how the queue treats consent and generations. The fixture's record writes to a shared queue
// and takes its durations from a manual clock, so they are exact. Attempts and failures are noted
// in order, then the record is closed, either by a call or by its last holder letting go. Draining
// empties the queue, so each look shows only what was added since the one before.
struct Outcome : ::testing::Test {
    runtime::ManualClock clock;
    std::shared_ptr<sv::GatewayAnalytics> queue = std::make_shared<sv::GatewayAnalytics>(true);

    std::shared_ptr<sv::RequestOutcome> record(std::optional<std::uint64_t> version = 7) {
        return std::make_shared<sv::RequestOutcome>(queue, version, "req-1", sv::kSurfaceOther, clock);
    }
    // Each event as "name properties".
    std::vector<std::string> events() {
        std::vector<std::string> out;
        for (const auto& q : queue->drain())
            out.push_back(q.event.name + " " + strell_core::json::to_text(boost::json::value(q.event.properties)));
        return out;
    }
};

TEST_F(Outcome, ARefusalBeforeAnyAttempt) {
    auto r = record(std::nullopt);
    // 1234567 microseconds must be reported as 1234 ms, with the fraction cut off.
    clock.advance(1234567us);
    r->close_request_record(sv::RequestEnd::failed("no_eligible_destination"));
    // With no attempt made, the destination members and used_backup are absent, and the missing
    // version leaves out config_version as well.
    EXPECT_EQ(events(), std::vector<std::string>{
                            R"(inference_request_finished {"outcome":"failed","request_purpose":"user_inference","request_surface":"other","duration_ms":1234,"attempt_count":0,"failure_category":"no_eligible_destination","request_id":"req-1"})"});
    r->close_request_record(sv::RequestEnd::succeeded());
    r.reset();
    EXPECT_TRUE(events().empty());  // closed once, dropping adds nothing
}

TEST_F(Outcome, FailedAttemptsThenASuccessfulBackup) {
    auto r = record();
    r->begin_attempt("cloud", "qwen", 0);
    // Whether another destination will be tried is known only from what follows: the next
    // begin_attempt makes will_try_next true, while closing the record makes it false.
    r->note_attempt_failure("rate_limited");
    r->begin_attempt("peer", std::nullopt, 1);
    r->note_attempt_failure("peer_offline");
    r->note_primary_passed_over();  // too late: an attempt has begun
    r->begin_attempt("cloud", "openai", 2);
    clock.advance(5ms);
    r->close_request_record(sv::RequestEnd::succeeded());
    const auto got = events();
    // Three selections, two failures and one finish; the third attempt did not fail.
    ASSERT_EQ(got.size(), 6u);
    // attempt_index counts from 1, while destination_position is the number passed in, counting
    // from 0.
    EXPECT_EQ(got[0], R"(routing_destination_selected {"attempt_index":1,"destination_type":"cloud","destination_position":0,"trigger":"none","request_id":"req-1","config_version":7})");
    EXPECT_EQ(got[1], R"(routing_destination_failed {"attempt_index":1,"failure_category":"rate_limited","will_try_next":true,"destination_type":"cloud","destination_position":0,"request_id":"req-1","config_version":7})");
    EXPECT_EQ(got[3], R"(routing_destination_failed {"attempt_index":2,"failure_category":"peer_offline","will_try_next":true,"destination_type":"peer","destination_position":1,"request_id":"req-1","config_version":7})");
    // The finish describes the last attempt: its provider is openai and its position 2, which
    // makes used_backup true.
    EXPECT_EQ(got[5], R"(inference_request_finished {"outcome":"succeeded","request_purpose":"user_inference","request_surface":"other","duration_ms":5,"attempt_count":3,"destination_type":"cloud","provider":"openai","final_destination_position":2,"used_backup":true,"request_id":"req-1","config_version":7})");
}

TEST_F(Outcome, AFailureOnTheLastAttemptIsReportedBeforeTheEnd) {
    auto r = record();
    // Noted before any attempt has begun, so it sets the trigger of the first selection.
    r->note_primary_passed_over();
    r->begin_attempt("local", std::nullopt, std::nullopt);
    // A category outside the known set is replaced by a fixed name, so free text does not reach
    // the event.
    r->note_attempt_failure("something new");
    r->close_request_record(sv::RequestEnd::failed("destination_unavailable"));
    const auto got = events();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[0].find(R"("trigger":"destination_skipped")"), std::string::npos) << got[0];
    EXPECT_EQ(got[1], R"(routing_destination_failed {"attempt_index":1,"failure_category":"unknown_sanitised","will_try_next":false,"destination_type":"local","request_id":"req-1","config_version":7})");
    // destination_type is followed directly by request_id, which shows that provider, position and
    // used_backup are all left out here.
    EXPECT_NE(got[2].find(R"("failure_category":"destination_unavailable","destination_type":"local","request_id")"),
              std::string::npos)
        << got[2];
}

TEST_F(Outcome, TheLastHolderLettingGoClosesAsCancelled) {
    auto r = record();
    auto second_holder = r;
    r->begin_attempt("local", std::nullopt, 0);
    r.reset();
    // Only the selection is queued, as one holder letting go does not end the request.
    EXPECT_EQ(queue->size(), 1u);  // still held by the relay
    second_holder.reset();
    const auto got = events();
    ASSERT_EQ(got.size(), 2u);
    // rfind with position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(got[1].rfind(R"(inference_request_finished {"outcome":"cancelled")", 0), 0u) << got[1];
    EXPECT_NE(got[1].find(R"("used_backup":false)"), std::string::npos);
}

TEST_F(Outcome, CategoriesOfTheFinishedEvent) {
    EXPECT_EQ(sv::finished_category_name("strell_unavailable"), "strell_unavailable");
    EXPECT_EQ(sv::finished_category_name("no_eligible_destination"), "no_eligible_destination");
    EXPECT_EQ(sv::finished_category_name("request_invalid"), "request_invalid");
    EXPECT_EQ(sv::finished_category_name("disk_on_fire"), "unknown_sanitised");
}

TEST(GatewayAnalytics, OffKeepsNothingAndTheOldestGoesFirst) {
    sv::GatewayAnalytics queue(false);
    queue.push({"a", {}, {}});
    EXPECT_EQ(queue.size(), 0u);
    queue.set_consent(true, 3);
    // Two more than the limit are pushed, named from 0 up, so 0 and 1 drop out and 2 becomes the
    // oldest.
    for (std::size_t i = 0; i < sv::kAnalyticsQueueLimit + 2; ++i) queue.push({std::to_string(i), {}, {}});
    auto all = queue.drain();
    ASSERT_EQ(all.size(), sv::kAnalyticsQueueLimit);
    EXPECT_EQ(all.front().event.name, "2");
    EXPECT_EQ(all.front().generation, 3u);
    queue.push({"x", {}, {}});
    // Withdrawing consent also discards what is already waiting, even though the generation stays
    // 3.
    queue.set_consent(false, 3);
    EXPECT_EQ(queue.size(), 0u);
}

TEST(GatewayAnalytics, ANewGenerationKeepsOnlyItsOwnEvents) {
    sv::GatewayAnalytics queue(true, 2);
    queue.push({"old", {}, {}});
    // Moving from generation 2 to 3 drops the waiting event, although consent was on throughout.
    queue.set_consent(true, 3);
    queue.push({"new", {}, {}});
    auto kept = queue.drain();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].event.name, "new");
    EXPECT_EQ(kept[0].generation, 3u);
    queue.push({"gone", {}, {}});
    queue.clear();
    EXPECT_TRUE(queue.drain().empty());
}

TEST(RequestSurface, WorkspaceOriginInAnyCase) {
    EXPECT_EQ(sv::request_surface(std::string("HTTPS://WORKSPACE.TARNWICK.COM")), "workspace");
    // The match ignores case but is otherwise exact, so a trailing slash is enough to make it
    // other.
    EXPECT_EQ(sv::request_surface(std::string("https://workspace.tarnwick.com/")), "other");
    EXPECT_EQ(sv::request_surface(std::nullopt), "other");
    const std::string id = sv::new_request_id();
    ASSERT_EQ(id.size(), 36u);
    // In the 36-character UUID text form, offset 14 holds the version digit, and 4 marks a random
    // id.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(id, sv::new_request_id());
}

}  // namespace
