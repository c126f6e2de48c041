#pragma once
// The outcome record of one inference request and the gateway's analytics
// queue. The record follows the request from the router's hand-over to the
// end of its reply and turns what happened into events: one
// `routing_destination_failed` per failed attempt and exactly one
// `inference_request_finished`. It is shared (std::shared_ptr) by the request
// context, the route executor and the relayed reply body; when the last
// holder lets it go unclosed it closes itself as cancelled, so a request the
// client abandoned still yields its event.
//
// Lock order: the record's mutex, then the queue's. Events are queued under
// the record's lock; nothing waits while either is held.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/routing/analytics.hpp"
#include "core/runtime/clock.hpp"

namespace strell_core::serve {

inline constexpr std::string_view kRequestFinishedEvent = "inference_request_finished";
inline constexpr std::size_t kAnalyticsQueueLimit = 5000;
inline constexpr std::string_view kSurfaceWorkspace = "workspace";
inline constexpr std::string_view kSurfaceOther = "other";

// An event as the gateway's queue holds it: with the consent generation it
// was accepted under.
struct QueuedAnalyticsEvent {
    routing::AnalyticsEvent event;
    std::uint64_t generation = 0;
};

// The gateway's in-memory analytics queue, drained by the agent. Nothing is
// kept while analytics is off; beyond the limit the oldest event goes first.
// A holder that failed inside the lock leaves the queue broken: from then
// on it accepts, yields and changes nothing.
class GatewayAnalytics {
public:
    explicit GatewayAnalytics(bool enabled = false, std::uint64_t generation = 0)
        : enabled_(enabled), generation_(generation), open_(enabled) {}

    bool enabled() const;
    // On keeps only the events of `generation`; off empties the queue.
    void set_consent(bool enabled, std::uint64_t generation);
    // Stamped with the current generation.
    void push(routing::AnalyticsEvent event);
    // Every event, oldest first; the queue is left empty.
    std::vector<QueuedAnalyticsEvent> drain();
    void clear();
    std::size_t size() const;

private:
    template <class F>
    void locked(F&& step);
    mutable std::mutex mu_;
    bool enabled_;
    std::uint64_t generation_;
    bool broken_ = false;
    std::deque<QueuedAnalyticsEvent> events_;
    // enabled_ && !broken_, kept under mu_ for enabled(), which every
    // request asks.
    std::atomic<bool> open_;
};

// How a request ended.
struct RequestEnd {
    enum class Kind : std::uint8_t { Succeeded, Failed, Cancelled };
    Kind kind = Kind::Succeeded;
    std::string category;  // Failed only

    static RequestEnd succeeded() { return {Kind::Succeeded, {}}; }
    static RequestEnd failed(std::string_view category) { return {Kind::Failed, std::string(category)}; }
    static RequestEnd cancelled() { return {Kind::Cancelled, {}}; }
};

// The failure category as `inference_request_finished` reports it: the nine
// reported categories, no_eligible_destination and strell_unavailable as
// they are, anything else as unknown_sanitised.
std::string_view finished_category_name(std::string_view category);

// "workspace" when the Origin is the workspace's (ASCII case ignored), else "other".
std::string_view request_surface(const std::optional<std::string>& origin);

// A random version-4 UUID, lower-case 8-4-4-4-12.
std::string new_request_id();

class RequestOutcome {
public:
    RequestOutcome(std::shared_ptr<GatewayAnalytics> queue, std::optional<std::uint64_t> config_version,
                   std::string request_id, std::string_view surface,
                   const runtime::Clock& clock = runtime::real_clock());
    // Closes an open record as cancelled.
    ~RequestOutcome();
    RequestOutcome(const RequestOutcome&) = delete;
    RequestOutcome& operator=(const RequestOutcome&) = delete;

    // An attempt starts at a destination ("local", "peer" or "cloud").
    void begin_attempt(std::string_view destination_type, std::optional<std::string_view> provider,
                       std::optional<std::uint8_t> position);
    // The attempt in progress failed (a later call replaces the category).
    void note_attempt_failure(std::string_view category);
    // Before the first attempt: the route's first destination was not usable.
    void note_primary_passed_over();
    // Closes the record once; later calls and operations do nothing.
    void close_request_record(const RequestEnd& end);

    const std::string& request_id() const { return book_.request_id; }
    std::string_view surface() const { return surface_; }
    bool finished() const;

private:
    // Runs `step` under the lock; a step that throws marks the record
    // broken, after which nothing more is queued.
    template <class F>
    void locked(F&& step);
    void finish(const RequestEnd& end);
    void queue(routing::AnalyticsEvent event);

    std::shared_ptr<GatewayAnalytics> queue_;
    const runtime::Clock& clock_;
    const std::string_view surface_;
    const runtime::Clock::SteadyTime started_;
    mutable std::mutex mu_;
    routing::AttemptBook book_;
    bool broken_ = false;
};

// A new record: a fresh request id, the surface from the Origin, started now.
std::shared_ptr<RequestOutcome> start_outcome_record(std::shared_ptr<GatewayAnalytics> queue,
                                                     std::optional<std::uint64_t> config_version,
                                                     const std::optional<std::string>& origin,
                                                     const runtime::Clock& clock = runtime::real_clock());

// Whole milliseconds between two instants, 0 when `to` is earlier.
std::uint64_t whole_millis(runtime::Clock::SteadyTime from, runtime::Clock::SteadyTime to) noexcept;

}  // namespace strell_core::serve
