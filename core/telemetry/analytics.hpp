#pragma once
// Product events for Control: the event record, the agent's persisted queue
// in state/analytics.json with its bookkeeping, and the batches it is
// published in. The gateway's in-memory queue, which request tasks fill, is
// serve::GatewayAnalytics; the agent drains it into this one.
//
// Everything here is pure bookkeeping on values the main loop owns, except
// loading and saving the file; instants come from the caller.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/record.hpp"

namespace strell_core::telemetry {

inline constexpr std::string_view kAnalyticsTarget = "strell_core::telemetry::analytics";
inline constexpr std::size_t kAnalyticsQueueCap = 5000;
inline constexpr std::size_t kEventsPerMessage = 50;
inline constexpr std::size_t kMessagesPerTick = 10;
// Events published this long ago may not have reached Control when the
// connection goes; they are sent again.
inline constexpr std::chrono::seconds kResendWindow{40};
inline constexpr std::chrono::seconds kAnalyticsMaxAge{604'800};

// One event; its JSON members in this order.
struct AnalyticsEnvelope {
    std::string event;
    std::string event_id;
    std::string occurred_at;  // RFC 3339, UTC
    std::uint32_t schema_version = 1;
    std::string release;
    std::uint64_t consent_generation = 0;  // stamped when queued
    boost::json::object properties;
    friend bool operator==(const AnalyticsEnvelope&, const AnalyticsEnvelope&) = default;
};

// A random version-4 UUID, lower-case hex in 8-4-4-4-12 groups.
std::string new_event_id();

// A new event of this agent's release: a fresh id, the time formatted,
// generation 0, the properties or an empty object.
AnalyticsEnvelope new_analytics_event(std::string_view name, std::chrono::system_clock::time_point occurred,
                                      std::optional<boost::json::object> properties = std::nullopt);

using SteadyInstant = std::chrono::steady_clock::time_point;

struct SentEvent {
    AnalyticsEnvelope event;
    SteadyInstant at;
};

// The agent's analytics: the registration the events belong to, the events
// waiting (oldest first), what was already reported, and, in memory only,
// what went out during the resend window.
struct AnalyticsState {
    std::optional<std::string> device;
    std::deque<AnalyticsEnvelope> queue;
    std::optional<std::uint64_t> applied_version;
    std::optional<std::string> ready_attempt;
    std::deque<SentEvent> recently_sent;
};

// Stamps the generation and appends; beyond the cap the oldest go.
void push_analytics_event(AnalyticsState& state, AnalyticsEnvelope event, std::uint64_t generation);

// state/analytics.json as the file holds it; compact.
std::string write_analytics_state(const AnalyticsState& state);
Expected<AnalyticsState, json::ReadError> read_analytics_state(std::string_view text);

// The saved state, expired events dropped. A file that cannot be read is an
// empty state, silently; one that does not hold a valid state is an empty
// state with the warning "analytics file unreadable; its events are dropped".
AnalyticsState load_unsent_analytics(const std::filesystem::path& root,
                                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Writes the file whole; a failure is logged ("analytics not saved") and the
// state stays as it is.
void save_analytics_state(const AnalyticsState& state, const std::filesystem::path& root);

// Drops queued events whose time does not read or lies more than seven days
// before `now` (exactly seven days stays), keeping the order of the rest.
void drop_expired_analytics(AnalyticsState& state, std::chrono::system_clock::time_point now);

struct AnalyticsMessage {
    std::string payload;  // compact JSON: one event alone, or {"events":[...]}
    std::size_t count = 0;
};

// The next message to publish, from the front of the queue (expired events
// dropped first); none when the queue is empty. The queue is not changed.
std::optional<AnalyticsMessage> next_analytics_batch(AnalyticsState& state, std::chrono::system_clock::time_point now);

// Moves the first `count` queued events to the recently-sent list at `now`,
// and forgets sent entries older than the resend window.
void mark_analytics_sent(AnalyticsState& state, std::size_t count, SteadyInstant now);

// Puts the events sent within the resend window back at the front of the
// queue, in order, and forgets the rest; true when any went back.
bool requeue_recent_analytics(AnalyticsState& state, SteadyInstant now);

// A different registration (or none) starts from an empty state for it;
// true when that happened.
bool adopt_registration(AnalyticsState& state, const std::optional<std::string>& device);

}  // namespace strell_core::telemetry

namespace strell_core::json {

// An event's properties: a free JSON object, taken unchanged.
template <>
struct Codec<boost::json::object> {
    static boost::json::object read(const detail::Src& s) {
        if (s.node.kind != Node::Kind::Object) detail::invalid_type(s, "a map");
        boost::json::value v = to_value(s.node);
        return std::move(v.as_object());
    }
    static void write(Writer& w, const boost::json::object& v) { w.value(v); }
};

template <>
struct Record<telemetry::AnalyticsEnvelope> {
    using T = telemetry::AnalyticsEnvelope;
    static constexpr std::string_view name = "Event";
    static constexpr auto members = std::make_tuple(
        req("event", &T::event), req("event_id", &T::event_id), req("occurred_at", &T::occurred_at),
        req("schema_version", &T::schema_version), req("release", &T::release),
        req("consent_generation", &T::consent_generation), req("properties", &T::properties));
};

}  // namespace strell_core::json
