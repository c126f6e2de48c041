/*
 * Decides whether analytics may be collected and moves events from their sources towards the put
 * that sends them. Consent comes down to an optional generation number: the steps that queue new
 * events do so only when there is one, and pruning uses it to throw out what no longer matches.
 * Gateway events and app changes go into the persisted state, from which delivery takes batches
 * and marks them sent; after a reconnect recent ones are queued again. Flushing and reporting
 * leave the save to their caller, while pruning, resending and delivery save for themselves.
 */
#include "core/daemon/analytics/analytics.hpp"

#include "core/daemon/analytics/analytics_events.hpp"
#include "core/daemon/analytics/setup_tracking.hpp"
#include "core/log/log.hpp"
#include "core/settings/paths.hpp"

namespace strell_core::daemon {

std::optional<std::uint64_t> analytics_consent(bool headless, bool removed_from_control,
                                               const std::optional<state::Session>& session,
                                               const state::DesiredState& desired) {
    if (headless || removed_from_control || !session || !desired.analytics_enabled) return std::nullopt;
    // The generation is optional too, so analytics that is enabled but has no generation still
    // counts as off.
    return desired.analytics_generation;
}

std::optional<std::uint64_t> analytics_consent(const AnalyticsScope& scope) {
    return analytics_consent(scope.headless, scope.removed_from_control, scope.session, scope.desired);
}

std::optional<std::string> session_device(const std::optional<state::Session>& session) {
    if (!session) return std::nullopt;
    return session->identity.device_id;
}

void prune_analytics(AnalyticsScope& scope) {
    const std::optional<std::uint64_t> generation = analytics_consent(scope);
    telemetry::AnalyticsState& st = scope.state;
    const bool new_registration = telemetry::adopt_registration(st, session_device(scope.session));
    // Events gathered under the old registration must not be drained later as if they belonged to
    // the new one.
    if (new_registration) scope.queue.clear();
    scope.queue.set_consent(generation.has_value(), generation.value_or(0));

    // Counted after the registration step, so whatever that step did to the queue shows up only
    // through new_registration.
    const std::size_t before = st.queue.size();
    bool changed = new_registration;
    if (generation) {
        const std::uint64_t g = *generation;
        std::erase_if(st.queue, [g](const telemetry::AnalyticsEnvelope& e) { return e.consent_generation != g; });
        std::erase_if(st.recently_sent, [g](const telemetry::SentEvent& e) { return e.event.consent_generation != g; });
        changed = changed || st.queue.size() != before;
    } else {
        st.queue.clear();
        st.recently_sent.clear();
        changed = changed || before != 0;
    }
    if (changed) {
        if (generation)
            LOG_INFO(kAnalyticsSteps, "analytics kept only for this registration and its current consent",
                     {"queued", st.queue.size()}, {"consent_generation", *generation});
        else
            LOG_INFO(kAnalyticsSteps, "analytics kept only for this registration and its current consent",
                     {"queued", st.queue.size()});
        telemetry::save_analytics_state(st, scope.root);
    }
    // Runs even when nothing was pruned: the attempt may gain a device or have to end while both
    // queues stay the same.
    sync_setup_attempt_device(scope);
}

bool flush_analytics(AnalyticsScope& scope) {
    // Drained before consent is tested, so events met while analytics is off are lost rather than
    // kept until it comes on.
    std::vector<serve::QueuedAnalyticsEvent> taken = scope.queue.drain();
    if (taken.empty() || !analytics_consent(scope)) return false;
    for (serve::QueuedAnalyticsEvent& q : taken) {
        telemetry::AnalyticsEnvelope e =
            telemetry::new_analytics_event(q.event.name, q.event.at, std::move(q.event.properties));
        // Each event goes in with the generation it was queued under, not the current one. With
        // consent now at 4, an event from generation 3 is still passed as 3, which lets pruning
        // tell it apart.
        telemetry::push_analytics_event(scope.state, std::move(e), q.generation);
    }
    return true;
}

bool report_app_changes(AnalyticsScope& scope, std::vector<connect::AppChange> records) {
    std::vector<connect::AppChange> captured = connect::process_app_change_queue().take(paths::connect_state_dir(scope.root));
    records.insert(records.end(), std::make_move_iterator(captured.begin()), std::make_move_iterator(captured.end()));
    const std::optional<std::uint64_t> generation = analytics_consent(scope);
    if (!generation || records.empty()) return false;
    bool pushed = false;
    for (const connect::AppChange& r : records) {
        // Tested before the event is built, because the builder turns this unsigned count into a
        // calendar date.
        if (r.at > kLastReportableSecond) continue;
        std::optional<telemetry::AnalyticsEnvelope> e = event_connected_app_change(r);
        if (!e) continue;
        telemetry::push_analytics_event(scope.state, std::move(*e), *generation);
        pushed = true;
    }
    return pushed;
}

void resend_after_reconnect(AnalyticsScope& scope) {
    if (!telemetry::requeue_recent_analytics(scope.state, scope.clock->now())) return;
    LOG_INFO(kAnalyticsSteps, "analytics sent just before the connection went will go again");
    telemetry::save_analytics_state(scope.state, scope.root);
}

// The coroutine holds the scope by reference across its awaits, so the caller must keep the scope
// alive until it finishes.
boost::asio::awaitable<void> deliver_analytics(AnalyticsScope& scope, AnalyticsPut put) {
    std::size_t sent = 0;
    for (std::size_t i = 0; i < telemetry::kMessagesPerTick; ++i) {
        std::optional<telemetry::AnalyticsMessage> message =
            telemetry::next_analytics_batch(scope.state, scope.clock->system_now());
        if (!message) break;
        const std::size_t count = message->count;
        std::string payload = std::move(message->payload);
        auto putting = put(std::move(payload));
        Result<void> done = co_await std::move(putting);
        if (!done) {
            LOG_DEBUG(kAnalyticsSteps, "analytics not sent; kept for later", {"error", done.error().to_string()});
            // Stops rather than trying the next batch: the unsent events stay at the front, so
            // another turn would only meet them again.
            break;
        }
        telemetry::mark_analytics_sent(scope.state, count, scope.clock->now());
        ++sent;
    }
    if (sent > 0) telemetry::save_analytics_state(scope.state, scope.root);
}

}  // namespace strell_core::daemon
