/*
 * Follows an AttemptBook through the attempts of one request and checks the analytics events that
 * come out. Starting an attempt sends a "selected" event; a failure is only kept in the book, and
 * it is reported when the next attempt starts or when closing_failed_event is asked for it. A
 * Recorder collects the events and turns them into text, so a test compares names, properties and
 * order together. The last tests check the category names and providers that may appear in an
 * event.
 */
#include "core/routing/analytics.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace {

namespace rt = strell_core::routing;
using strell_core::runtime::ManualClock;

struct Recorder {
    std::vector<rt::AnalyticsEvent> events;
    rt::EventSink sink() {
        // The sink holds a pointer to this Recorder, so the Recorder must outlive it. The tests
        // pass the sink straight into the call.
        return [this](rt::AnalyticsEvent e) { events.push_back(std::move(e)); };
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        // A Boost.JSON object is serialized in insertion order, so the expected strings also fix
        // the order in which the properties are added.
        for (const auto& e : events) out.push_back(e.name + " " + boost::json::serialize(e.properties));
        return out;
    }
};

struct AttemptAnalytics : ::testing::Test {
    ManualClock clock;
    Recorder rec;
    rt::AttemptBook book;
    AttemptAnalytics() {
        book.request_id = "req-1";
        book.config_version = 42;
    }
};

TEST_F(AttemptAnalytics, FirstDestinationAnswers) {
    rt::note_attempt_start(book, "local", std::nullopt, 0, rec.sink(), clock);
    // attempt_index counts from 1 and destination_position from 0. A missing provider leaves its
    // key out instead of writing null.
    EXPECT_EQ(rec.lines(), (std::vector<std::string>{
                               R"(routing_destination_selected {"attempt_index":1,"destination_type":"local","destination_position":0,"trigger":"none","request_id":"req-1","config_version":42})"}));
    EXPECT_EQ(rec.events[0].at, clock.system_now());
    // The attempt is open but has no failure noted, so there is nothing to close with.
    EXPECT_EQ(rt::closing_failed_event(book, clock.system_now()), std::nullopt);
}

TEST_F(AttemptAnalytics, AFailureIsReportedWhenTheNextAttemptStarts) {
    rt::note_attempt_start(book, "cloud", "openai", 0, rec.sink(), clock);
    // This sends nothing yet, since will_try_next isn't known until another attempt starts or the
    // request closes.
    rt::note_attempt_failure(book, "rate_limited");
    rt::note_attempt_start(book, "cloud", "anthropic", 1, rec.sink(), clock);
    // The second start sends two events: first the pending failure with the index and provider of
    // attempt 1, then the selection of attempt 2, whose trigger is that same failure's category.
    EXPECT_EQ(rec.lines(), (std::vector<std::string>{
                               R"(routing_destination_selected {"attempt_index":1,"destination_type":"cloud","provider":"openai","destination_position":0,"trigger":"none","request_id":"req-1","config_version":42})",
                               R"(routing_destination_failed {"attempt_index":1,"failure_category":"rate_limited","will_try_next":true,"destination_type":"cloud","provider":"openai","destination_position":0,"request_id":"req-1","config_version":42})",
                               R"(routing_destination_selected {"attempt_index":2,"destination_type":"cloud","provider":"anthropic","destination_position":1,"trigger":"rate_limited","request_id":"req-1","config_version":42})"}));
}

TEST_F(AttemptAnalytics, UnknownCategoriesAreSanitisedEverywhere) {
    // Without a version the config_version key is missing from the events altogether.
    book.config_version.reset();
    rt::note_attempt_start(book, "peer", std::nullopt, std::nullopt, rec.sink(), clock);
    rt::note_attempt_failure(book, "timeout");
    rt::note_attempt_start(book, "cloud", "mistral", 2, rec.sink(), clock);
    rt::note_attempt_failure(book, "timeout again");
    // The closing event is returned and not sent to a sink, so the test adds it to the recorder
    // itself. It says will_try_next false because no other attempt follows.
    auto closing = rt::closing_failed_event(book, clock.system_now());
    ASSERT_TRUE(closing);
    rec.events.push_back(*closing);
    EXPECT_EQ(rec.lines(), (std::vector<std::string>{
                               R"(routing_destination_selected {"attempt_index":1,"destination_type":"peer","trigger":"none","request_id":"req-1"})",
                               R"(routing_destination_failed {"attempt_index":1,"failure_category":"unknown_sanitised","will_try_next":true,"destination_type":"peer","request_id":"req-1"})",
                               R"(routing_destination_selected {"attempt_index":2,"destination_type":"cloud","destination_position":2,"trigger":"unknown_sanitised","request_id":"req-1"})",
                               R"(routing_destination_failed {"attempt_index":2,"failure_category":"unknown_sanitised","will_try_next":false,"destination_type":"cloud","destination_position":2,"request_id":"req-1"})"}));
}

TEST_F(AttemptAnalytics, TriggerOfAFirstAttemptAtABackup) {
    struct Case {
        bool skipped;
        std::optional<std::uint8_t> position;
        std::string trigger;
    };
    // A first attempt counts as following a skip when the book says so, or when its position is
    // above 0 even though the book says nothing: position 1 alone gives "destination_skipped". An
    // absent position is not taken as a skip.
    for (const Case& c : std::vector<Case>{{false, 0, "none"},
                                           {false, std::nullopt, "none"},
                                           {true, 0, "destination_skipped"},
                                           {false, 1, "destination_skipped"}}) {
        // A fresh book for each case, as the trigger under test applies only to a book's first
        // attempt.
        rt::AttemptBook b;
        b.skipped_before_first = c.skipped;
        Recorder r;
        rt::note_attempt_start(b, "local", std::nullopt, c.position, r.sink(), clock);
        ASSERT_EQ(r.events.size(), 1u);
        EXPECT_EQ(r.events[0].properties.at("trigger").as_string(), c.trigger);
        // Later attempts without a pending failure say "none".
        rt::note_attempt_start(b, "local", std::nullopt, 3, r.sink(), clock);
        EXPECT_EQ(r.events[1].properties.at("trigger").as_string(), "none");
    }
}

TEST_F(AttemptAnalytics, NothingChangesOnceFinished) {
    rt::note_attempt_start(book, "local", std::nullopt, 0, rec.sink(), clock);
    // Once this is set, neither a failure nor a new start has an effect: the count stays at 1, no
    // category is pending and no event follows the first.
    book.finished = true;
    rt::note_attempt_failure(book, "rate_limited");
    rt::note_attempt_start(book, "local", std::nullopt, 1, rec.sink(), clock);
    EXPECT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(book.attempts, 1u);
    EXPECT_EQ(book.pending_category, std::nullopt);
}

TEST_F(AttemptAnalytics, AFailureWithoutAnOpenAttemptIsIgnored) {
    // No attempt has been started on this book, so there is none the failure could belong to.
    rt::note_attempt_failure(book, "rate_limited");
    EXPECT_EQ(book.pending_category, std::nullopt);
}

TEST(FailureCategoryName, KeepsTheNineCategories) {
    for (std::string_view c : {"connectivity_failure", "internet_unavailable", "credentials_rejected", "rate_limited",
                               "model_unavailable", "peer_offline", "destination_unavailable", "response_interrupted",
                               "request_invalid"})
        EXPECT_EQ(rt::failure_category_name(c), c);
    // The match is exact: another case or a trailing space is enough to lose the category. Other
    // names are replaced too, so free text can't reach an event.
    for (std::string_view c : {"", "Rate_limited", "rate_limited ", "no_eligible_destination", "strell_unavailable"})
        EXPECT_EQ(rt::failure_category_name(c), "unknown_sanitised") << c;
}

TEST(DestinationProperties, NamesOnlyTheReportedProviders) {
    for (auto [provider, shown] : std::vector<std::pair<std::string, bool>>{
             {"anthropic", true}, {"openai", true}, {"gemini", true}, {"kimi", true}, {"deepseek", true},
             {"qwen", false}, {"mistral", false}}) {
        boost::json::object p;
        // The caller chooses the key for the position, so the same function can fill events that
        // name it differently. The 4 in the summary is the value expected under that key.
        rt::destination_properties(rt::AttemptSummary{"cloud", provider, 1, 4}, p, "final_destination_position");
        EXPECT_EQ(p.contains("provider"), shown) << provider;
        // as_uint64 throws unless the value is stored as unsigned, so this also fixes the number's
        // kind.
        EXPECT_EQ(p.at("final_destination_position").as_uint64(), 4u);
    }
}

}  // namespace
