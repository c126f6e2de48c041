/*
 * Records how each request went and queues analytics events for a later drain. A request record
 * notes attempts and failures in its book while the request runs, then closes once with a summary
 * event, at the latest in its destructor. Its events go to a shared, bounded queue that drops them
 * while consent is off. Both classes run their changes under their own mutex and stop for good
 * after an exception, so a failure in analytics doesn't reach the request. The record's lock is
 * taken before the queue's, an order that new code must keep.
 */
#include "core/serve/outcome.hpp"

#include <limits>

#include "core/serve/message.hpp"
#include "core/state/desired.hpp"
#include "core/telemetry/analytics.hpp"

namespace strell_core::serve {

namespace {

constexpr std::string_view kPurpose = "user_inference";

std::string_view outcome_name(RequestEnd::Kind kind) {
    switch (kind) {
        case RequestEnd::Kind::Succeeded: return "succeeded";
        case RequestEnd::Kind::Failed: return "failed";
        case RequestEnd::Kind::Cancelled: return "cancelled";
    }
    // Reached only by a value outside the enumerators.
    return "cancelled";
}

}  // namespace

// Runs one change under the mutex and swallows what it throws. After a throw the queue is broken
// and later steps are skipped. The atomic flag is refreshed after each step, so it follows both
// consent and breakage.
template <class F>
void GatewayAnalytics::locked(F&& step) {
    std::lock_guard lock(mu_);
    if (broken_) return;
    try {
        step();
    } catch (...) {
        broken_ = true;
    }
    open_.store(enabled_ && !broken_, std::memory_order_release);
}

// Reads the flag without the mutex, so asking is cheap; the answer may be out of date by the time
// an event is pushed, which is why push checks consent again under the lock.
bool GatewayAnalytics::enabled() const { return open_.load(std::memory_order_acquire); }

void GatewayAnalytics::set_consent(bool enabled, std::uint64_t generation) {
    locked([&] {
        enabled_ = enabled;
        generation_ = generation;
        // Withdrawn consent discards what is waiting. Consent under a new generation, say 4 after
        // 3, drops events queued under 3, so nothing collected under an earlier consent is sent
        // under a later one.
        if (!enabled) events_.clear();
        else std::erase_if(events_, [generation](const QueuedAnalyticsEvent& e) { return e.generation != generation; });
    });
}

void GatewayAnalytics::push(routing::AnalyticsEvent event) {
    locked([&] {
        if (!enabled_) return;
        // Each event carries the generation in force when it was queued. Past the limit the oldest
        // go first, so the newest are kept.
        events_.push_back(QueuedAnalyticsEvent{std::move(event), generation_});
        while (events_.size() > kAnalyticsQueueLimit) events_.pop_front();
    });
}

std::vector<QueuedAnalyticsEvent> GatewayAnalytics::drain() {
    std::vector<QueuedAnalyticsEvent> out;
    locked([&] {
        // Moves the events out and empties the queue under one lock, so no event is handed out
        // twice or lost between the two steps. A broken queue gives an empty result.
        out.assign(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
        events_.clear();
    });
    return out;
}

void GatewayAnalytics::clear() {
    locked([&] { events_.clear(); });
}

std::size_t GatewayAnalytics::size() const {
    std::lock_guard lock(mu_);
    return events_.size();
}

std::string_view finished_category_name(std::string_view category) {
    // These two categories pass under their own names; others go through the routing table of
    // names.
    if (category == "no_eligible_destination" || category == "strell_unavailable") return category;
    return routing::failure_category_name(category);
}

std::string_view request_surface(const std::optional<std::string>& origin) {
    // A request without an origin counts as other. The comparison ignores ASCII case.
    return origin && same_name(*origin, state::kWorkspaceOrigin) ? kSurfaceWorkspace : kSurfaceOther;
}

std::string new_request_id() { return telemetry::new_event_id(); }

std::uint64_t whole_millis(runtime::Clock::SteadyTime from, runtime::Clock::SteadyTime to) noexcept {
    // Equal or reversed times give 0, which keeps a negative count from turning into a huge
    // unsigned one. Parts of a millisecond are cut off: 1.9 ms gives 1.
    if (to <= from) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

RequestOutcome::RequestOutcome(std::shared_ptr<GatewayAnalytics> queue, std::optional<std::uint64_t> config_version,
                               std::string request_id, std::string_view surface, const runtime::Clock& clock)
    : queue_(std::move(queue)), clock_(clock), surface_(surface), started_(clock.now()) {
    book_.request_id = std::move(request_id);
    book_.config_version = config_version;
}

RequestOutcome::~RequestOutcome() {
    // A record nobody closed: its request was dropped on the way.
    locked([&] { finish(RequestEnd::cancelled()); });
}

// Skips the step once the record is finished or broken, so calls that come after the close change
// nothing and a second close sends no second summary. It isn't reentrant: a step must not call a
// method that takes this lock.
template <class F>
void RequestOutcome::locked(F&& step) {
    std::lock_guard lock(mu_);
    if (broken_ || book_.finished) return;
    try {
        step();
    } catch (...) {
        broken_ = true;
    }
}

void RequestOutcome::queue(routing::AnalyticsEvent event) {
    // A record may have no queue; its book is still kept, and the events are dropped.
    if (queue_) queue_->push(std::move(event));
}

void RequestOutcome::begin_attempt(std::string_view destination_type, std::optional<std::string_view> provider,
                                   std::optional<std::uint8_t> position) {
    locked([&] {
        // The sink is used while the record's lock is held, so it goes to the plain queue method,
        // which doesn't take that lock again.
        const routing::EventSink sink = [this](routing::AnalyticsEvent e) { queue(std::move(e)); };
        routing::note_attempt_start(book_, destination_type, provider, position, sink, clock_);
    });
}

void RequestOutcome::note_attempt_failure(std::string_view category) {
    locked([&] { routing::note_attempt_failure(book_, category); });
}

void RequestOutcome::note_primary_passed_over() {
    locked([&] {
        // Counts only before the first attempt; once an attempt has started, the call changes
        // nothing.
        if (book_.attempts == 0) book_.skipped_before_first = true;
    });
}

void RequestOutcome::close_request_record(const RequestEnd& end) {
    locked([&] { finish(end); });
}

bool RequestOutcome::finished() const {
    std::lock_guard lock(mu_);
    return book_.finished;
}

void RequestOutcome::finish(const RequestEnd& end) {
    // Set before anything that can throw, so a failure halfway can't lead to a second closing. The
    // caller must hold the lock.
    book_.finished = true;
    const auto at = clock_.system_now();
    // A failure still owed is queued ahead of the summary, and both carry the same time.
    if (auto failed = routing::closing_failed_event(book_, at)) queue(std::move(*failed));
    book_.pending_category.reset();

    boost::json::object p;
    p["outcome"] = outcome_name(end.kind);
    p["request_purpose"] = kPurpose;
    p["request_surface"] = surface_;
    p["duration_ms"] = whole_millis(started_, clock_.now());
    p["attempt_count"] = static_cast<std::uint64_t>(book_.attempts);
    if (end.kind == RequestEnd::Kind::Failed) p["failure_category"] = finished_category_name(end.category);
    if (book_.open_attempt) {
        routing::destination_properties(*book_.open_attempt, p, "final_destination_position");
        // Position 0 gives false and any other gives true; without a position the member is left
        // out instead of guessed.
        if (book_.open_attempt->position) p["used_backup"] = *book_.open_attempt->position != 0;
    }
    routing::analytics_request_ids(book_, p);
    queue(routing::AnalyticsEvent{std::string(kRequestFinishedEvent), at, std::move(p)});
}

std::shared_ptr<RequestOutcome> start_outcome_record(std::shared_ptr<GatewayAnalytics> queue,
                                                     std::optional<std::uint64_t> config_version,
                                                     const std::optional<std::string>& origin,
                                                     const runtime::Clock& clock) {
    // Made as a shared pointer, so the record closes as cancelled when the last holder lets go
    // without closing it.
    return std::make_shared<RequestOutcome>(std::move(queue), config_version, new_request_id(),
                                            request_surface(origin), clock);
}

}  // namespace strell_core::serve
