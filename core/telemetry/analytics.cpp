/*
 * Carries product events from their making to their sending, and keeps the unsent ones in a JSON
 * file between runs. push_analytics_event queues an event, next_analytics_batch renders the front
 * of the queue without removing it, and mark_analytics_sent moves that many events to the
 * recently-sent list, from which requeue_recent_analytics can bring them back. The mark counts
 * from the front, so it has to follow its batch before anything else changes the queue's front,
 * which a push onto a full queue does too. The functions work on a state the caller passes in and
 * take no lock. The recently-sent list is not saved.
 */
#include "core/telemetry/analytics.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <vector>

#include "core/files/fsutil.hpp"
#include "core/log/log.hpp"
#include "core/settings/paths.hpp"
#include "core/base/rfc3339.hpp"

namespace strell_core::telemetry {

// What state/analytics.json holds: the persisted fields, in order.
struct StoredAnalytics {
    std::optional<std::string> device;
    std::vector<AnalyticsEnvelope> queue;
    std::optional<std::uint64_t> applied_version;
    std::optional<std::string> ready_attempt;
};

}  // namespace strell_core::telemetry

// Used for reading the file. write_analytics_state writes the same member names by hand, so a
// member added or renamed here must change there and in read_analytics_state as well.
template <>
struct strell_core::json::Record<strell_core::telemetry::StoredAnalytics> {
    using T = strell_core::telemetry::StoredAnalytics;
    static constexpr std::string_view name = "Analytics";
    static constexpr auto members =
        std::make_tuple(opt("device", &T::device).omit_none(), def("queue", &T::queue),
                        opt("applied_version", &T::applied_version).omit_none(),
                        opt("ready_attempt", &T::ready_attempt).omit_none());
};

namespace strell_core::telemetry {

namespace {

void trim_front(std::deque<AnalyticsEnvelope>& queue) {
    while (queue.size() > kAnalyticsQueueCap) queue.pop_front();
}

// Compared in whole seconds, which hold any year the texts can name; an
// event is at most a second younger than its text says.
bool expired(const AnalyticsEnvelope& e, std::chrono::system_clock::time_point now) {
    const auto at = parse_rfc3339_seconds(e.occurred_at);
    // A time that does not parse counts as expired, otherwise such an event could never age out of
    // the queue.
    if (!at) return true;
    const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now);
    // At exactly 604,800 seconds the event stays, at 604,801 it goes. A time ahead of now gives a
    // negative age and stays too.
    return now_seconds - *at > kAnalyticsMaxAge;
}

// The age of a send; none ahead of now counts as zero.
std::chrono::steady_clock::duration age_of(SteadyInstant sent, SteadyInstant now) {
    return now > sent ? now - sent : std::chrono::steady_clock::duration::zero();
}

}  // namespace

std::string new_event_id() {
    // One generator for each thread, because Boost's random_generator may not be shared between
    // threads without a lock.
    thread_local boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
}

AnalyticsEnvelope new_analytics_event(std::string_view name, std::chrono::system_clock::time_point occurred,
                                      std::optional<boost::json::object> properties) {
    AnalyticsEnvelope e;
    e.event = std::string(name);
    e.event_id = new_event_id();
    e.occurred_at = format_rfc3339_utc(occurred);
    e.release = STRELL_VERSION;
    if (properties) e.properties = std::move(*properties);
    return e;
}

void push_analytics_event(AnalyticsState& state, AnalyticsEnvelope event, std::uint64_t generation) {
    event.consent_generation = generation;
    state.queue.push_back(std::move(event));
    trim_front(state.queue);
}

std::string write_analytics_state(const AnalyticsState& state) {
    // StoredAnalytics's members in its order, written straight from the
    // state: a full queue is thousands of events not to be copied first.
    constexpr std::size_t kBytesPerEvent = 320;
    json::Writer w;
    // A full queue asks for 64 + 5000 * 320 = 1,600,064 bytes at once, in place of repeated growth
    // while the events are written.
    w.reserve(64 + state.queue.size() * kBytesPerEvent);
    w.begin_object();
    if (state.device) {
        w.key("device");
        w.string(*state.device);
    }
    w.key("queue");
    w.begin_array();
    for (const AnalyticsEnvelope& e : state.queue) json::write(w, e);
    w.end_array();
    if (state.applied_version) {
        w.key("applied_version");
        w.number(*state.applied_version);
    }
    if (state.ready_attempt) {
        w.key("ready_attempt");
        w.string(*state.ready_attempt);
    }
    w.end_object();
    return w.take();
}

Expected<AnalyticsState, json::ReadError> read_analytics_state(std::string_view text) {
    auto stored = json::read_text<StoredAnalytics>(text);
    if (!stored) return unexpected(std::move(stored.error()));
    AnalyticsState state;
    state.device = std::move(stored->device);
    // Moved one by one, as the record holds a vector while the state needs a deque to take events
    // from the front.
    state.queue.assign(std::make_move_iterator(stored->queue.begin()), std::make_move_iterator(stored->queue.end()));
    state.applied_version = stored->applied_version;
    state.ready_attempt = std::move(stored->ready_attempt);
    return state;
}

AnalyticsState load_unsent_analytics(const std::filesystem::path& root, std::chrono::system_clock::time_point now) {
    auto bytes = fsutil::read_whole_file(paths::analytics_file(root));
    if (!bytes) return {};
    auto read = read_analytics_state(*bytes);
    if (!read) {
        LOG_WARN(kAnalyticsTarget, "analytics file unreadable; its events are dropped", {"error", read.error().text()});
        return {};
    }
    AnalyticsState state = std::move(*read);
    // The agent may have been off for days, so events can have expired while they lay in the file.
    drop_expired_analytics(state, now);
    return state;
}

void save_analytics_state(const AnalyticsState& state, const std::filesystem::path& root) {
    if (std::error_code ec = fsutil::write_file_creating_dirs(paths::analytics_file(root), write_analytics_state(state)))
        LOG_WARN(kAnalyticsTarget, "analytics not saved", {"error", ec.message()});
}

void drop_expired_analytics(AnalyticsState& state, std::chrono::system_clock::time_point now) {
    std::erase_if(state.queue, [now](const AnalyticsEnvelope& e) { return expired(e, now); });
}

std::optional<AnalyticsMessage> next_analytics_batch(AnalyticsState& state, std::chrono::system_clock::time_point now) {
    // Has to come before the count is taken: the message's count must match the events now at the
    // front, which mark_analytics_sent will remove.
    drop_expired_analytics(state, now);
    if (state.queue.empty()) return std::nullopt;
    // A lone event goes out bare, without the "events" wrapper, so whatever reads the messages
    // must accept both shapes.
    if (state.queue.size() == 1) return AnalyticsMessage{json::write_compact(state.queue.front()), 1};
    // With 120 events queued and each message marked as sent, the batches hold 50, 50 and 20.
    const std::size_t n = std::min(state.queue.size(), kEventsPerMessage);
    std::string payload = "{\"events\":[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) payload += ',';
        payload += json::write_compact(state.queue[i]);
    }
    payload += "]}";
    return AnalyticsMessage{std::move(payload), n};
}

void mark_analytics_sent(AnalyticsState& state, std::size_t count, SteadyInstant now) {
    // Bounded by the queue, so a count larger than what is left moves just what there is.
    const std::size_t n = std::min(count, state.queue.size());
    for (std::size_t i = 0; i < n; ++i) {
        state.recently_sent.push_back(SentEvent{std::move(state.queue.front()), now});
        state.queue.pop_front();
    }
    // Entries are appended as they are sent, so the oldest stand in front and the loop can stop at
    // the first one within the window. An entry sent exactly 40 seconds ago stays.
    while (!state.recently_sent.empty() && age_of(state.recently_sent.front().at, now) > kResendWindow)
        state.recently_sent.pop_front();
}

bool requeue_recent_analytics(AnalyticsState& state, SteadyInstant now) {
    // The list is emptied first, so a second call cannot queue the same events again.
    std::deque<SentEvent> sent = std::exchange(state.recently_sent, {});
    bool any = false;
    // Newest first, because each goes to the very front: with A and B sent and C waiting, B gives
    // B, C and then A gives A, B, C.
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
        if (age_of(it->at, now) > kResendWindow) continue;
        state.queue.push_front(std::move(it->event));
        any = true;
    }
    // The cap can cost the events just put back, which are now the oldest: 4,990 waiting and 50
    // returned make 5,040, and the first 40 of those returned are dropped.
    trim_front(state.queue);
    return any;
}

bool adopt_registration(AnalyticsState& state, const std::optional<std::string>& device) {
    // Two absent registrations compare equal, so an agent that was never registered keeps its
    // state.
    if (state.device == device) return false;
    // Clears the bookkeeping and the recently-sent list along with the queue, so nothing recorded
    // under the former registration is sent under the new one.
    state = AnalyticsState{};
    state.device = device;
    return true;
}

}  // namespace strell_core::telemetry
