#pragma once
// The routing events of one inference request: `routing_destination_selected`
// when the route executor starts sending to a destination and
// `routing_destination_failed` when an attempt turned out to have failed and
// the request moved on (or ended). They are built from the attempt book that
// the request's outcome record keeps, and handed to the analytics queue.
//
// Every function here expects the caller to hold the outcome record's lock;
// the events are queued under it, so the queue's lock is always taken inside
// the record's and never the other way round.

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/clock.hpp"

namespace strell_core::routing {

inline constexpr std::string_view kDestinationSelectedEvent = "routing_destination_selected";
inline constexpr std::string_view kDestinationFailedEvent = "routing_destination_failed";
inline constexpr std::string_view kUnknownCategory = "unknown_sanitised";
inline constexpr std::string_view kTriggerNone = "none";
inline constexpr std::string_view kTriggerSkipped = "destination_skipped";

struct AttemptSummary {
    std::string destination_type;         // "local", "peer" or "cloud"
    std::optional<std::string> provider;  // the provider id of a cloud target
    std::uint32_t attempt_index = 0;      // 1 for the first attempt
    std::optional<std::uint8_t> position;
    friend bool operator==(const AttemptSummary&, const AttemptSummary&) = default;
};

// The members of the request outcome record that routing analytics keeps.
struct AttemptBook {
    std::optional<std::string> pending_category;  // the open attempt failed so
    std::optional<AttemptSummary> open_attempt;   // started last, not yet reported failed
    std::uint32_t attempts = 0;
    bool skipped_before_first = false;
    bool finished = false;
    std::string request_id;
    std::optional<std::uint64_t> config_version;
};

struct AnalyticsEvent {
    std::string name;
    std::chrono::system_clock::time_point at;  // UTC
    boost::json::object properties;            // in insertion order
};

// Where events go (the analytics queue).
using EventSink = std::function<void(AnalyticsEvent)>;

// A new attempt begins at a destination that passed the breaker and the
// other checks: reports the previous attempt's failure when one is pending,
// then the selection.
void note_attempt_start(AttemptBook& book, std::string_view destination_type, std::optional<std::string_view> provider,
                        std::optional<std::uint8_t> position, const EventSink& sink, const runtime::Clock& clock);

// The open attempt failed with this category (a later call replaces it).
void note_attempt_failure(AttemptBook& book, std::string_view category);

AnalyticsEvent destination_failed_event(const AttemptBook& book, const AttemptSummary& attempt,
                                        std::string_view category, bool will_try_next,
                                        std::chrono::system_clock::time_point at);
AnalyticsEvent destination_selected_event(const AttemptBook& book, const AttemptSummary& attempt,
                                          std::string_view trigger, std::chrono::system_clock::time_point at);

// The failed event the request's closing step sends (will_try_next false)
// for an open attempt whose failure is pending; nothing otherwise.
std::optional<AnalyticsEvent> closing_failed_event(const AttemptBook& book, std::chrono::system_clock::time_point at);

// Adds destination_type, provider (only for the providers whose names are
// reported) and the position under `position_name`.
void destination_properties(const AttemptSummary& attempt, boost::json::object& properties,
                            std::string_view position_name);
// Adds request_id and, when known, config_version.
void analytics_request_ids(const AttemptBook& book, boost::json::object& properties);

// One of the nine reported failure categories, or "unknown_sanitised".
std::string_view failure_category_name(std::string_view category);

}  // namespace strell_core::routing
