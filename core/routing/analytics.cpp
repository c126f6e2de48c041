/*
 * Turns the progress of one request, kept in an AttemptBook, into selected and failed events. A
 * failure is not reported when it is noted: note_attempt_failure just stores its category, because
 * nobody knows yet whether another attempt follows. The next note_attempt_start then sends the
 * failed event with will_try_next true, or closing_failed_event builds it with false once the
 * request ends.
 */
#include "core/routing/analytics.hpp"

#include <array>

namespace strell_core::routing {

namespace {

// The count must equal the number of names: a larger one would leave empty views at the end, and
// an empty category would match them.
constexpr std::array<std::string_view, 9> kCategories{
    "connectivity_failure", "internet_unavailable", "credentials_rejected",
    "rate_limited",         "model_unavailable",    "peer_offline",
    "destination_unavailable", "response_interrupted", "request_invalid",
};

// Providers whose names the events carry; the others stay anonymous.
constexpr std::array<std::string_view, 5> kNamedProviders{"anthropic", "openai", "gemini", "kimi", "deepseek"};

bool provider_is_named(std::string_view id) {
    for (std::string_view p : kNamedProviders)
        if (p == id) return true;
    return false;
}

}  // namespace

// Returns the table's own view, not the caller's, so the result outlives the argument and text
// outside the table never reaches an event. For example "timeout" comes back as
// "unknown_sanitised".
std::string_view failure_category_name(std::string_view category) {
    for (std::string_view c : kCategories)
        if (c.size() == category.size() && c == category) return c;
    return kUnknownCategory;
}

void destination_properties(const AttemptSummary& attempt, boost::json::object& properties,
                            std::string_view position_name) {
    properties["destination_type"] = attempt.destination_type;
    // For other providers the property is left out altogether, not replaced by a placeholder.
    if (attempt.provider && provider_is_named(*attempt.provider)) properties["provider"] = *attempt.provider;
    if (attempt.position) properties[position_name] = static_cast<std::uint64_t>(*attempt.position);
}

void analytics_request_ids(const AttemptBook& book, boost::json::object& properties) {
    properties["request_id"] = book.request_id;
    if (book.config_version) properties["config_version"] = *book.config_version;
}

AnalyticsEvent destination_failed_event(const AttemptBook& book, const AttemptSummary& attempt,
                                        std::string_view category, bool will_try_next,
                                        std::chrono::system_clock::time_point at) {
    boost::json::object p;
    p["attempt_index"] = static_cast<std::uint64_t>(attempt.attempt_index);
    p["failure_category"] = failure_category_name(category);
    p["will_try_next"] = will_try_next;
    destination_properties(attempt, p, "destination_position");
    analytics_request_ids(book, p);
    return AnalyticsEvent{std::string(kDestinationFailedEvent), at, std::move(p)};
}

AnalyticsEvent destination_selected_event(const AttemptBook& book, const AttemptSummary& attempt,
                                          std::string_view trigger, std::chrono::system_clock::time_point at) {
    boost::json::object p;
    p["attempt_index"] = static_cast<std::uint64_t>(attempt.attempt_index);
    destination_properties(attempt, p, "destination_position");
    p["trigger"] = trigger;
    analytics_request_ids(book, p);
    return AnalyticsEvent{std::string(kDestinationSelectedEvent), at, std::move(p)};
}

// Leaves the book as it is, so a second call on the same book builds the same event again.
std::optional<AnalyticsEvent> closing_failed_event(const AttemptBook& book, std::chrono::system_clock::time_point at) {
    if (!book.open_attempt || !book.pending_category) return std::nullopt;
    return destination_failed_event(book, *book.open_attempt, *book.pending_category, false, at);
}

void note_attempt_failure(AttemptBook& book, std::string_view category) {
    if (book.finished || !book.open_attempt) return;
    // Stored as given; it is mapped to a reported name when an event is built.
    book.pending_category = std::string(category);
}

void note_attempt_start(AttemptBook& book, std::string_view destination_type, std::optional<std::string_view> provider,
                        std::optional<std::uint8_t> position, const EventSink& sink, const runtime::Clock& clock) {
    if (book.finished) return;
    std::string_view trigger;
    if (book.pending_category) {
        trigger = failure_category_name(*book.pending_category);
        // Must run before open_attempt is replaced below, as the event describes the attempt that
        // failed. If attempt 1 failed with "rate_limited", this sends a failed event with index 1,
        // then the selection goes out with index 2 and trigger "rate_limited".
        if (book.open_attempt)
            sink(destination_failed_event(book, *book.open_attempt, *book.pending_category, true, clock.system_now()));
        book.pending_category.reset();
    } else if (book.attempts > 0) {
        // A later attempt with no noted failure: the previous one is replaced without a failed
        // event.
        trigger = kTriggerNone;
    } else {
        // On the first attempt a position other than 0 means that earlier candidates were passed
        // over: position 2 gives "destination_skipped", while position 0 or none gives "none"
        // unless the flag is set.
        trigger = book.skipped_before_first || (position && *position != 0) ? kTriggerSkipped : kTriggerNone;
    }

    book.attempts += 1;
    AttemptSummary next{std::string(destination_type),
                        provider ? std::optional<std::string>(std::string(*provider)) : std::nullopt, book.attempts,
                        position};
    // The event is built from `next` before it is moved into the book.
    sink(destination_selected_event(book, next, trigger, clock.system_now()));
    book.open_attempt = std::move(next);
}

}  // namespace strell_core::routing
