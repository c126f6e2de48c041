/*
 * Carries out the steps of the control session's life on a ConnectionState: judging whether it
 * still reaches a router, closing or replacing it, and timing the next attempt. Dropping and
 * replacing both empty the record before their first await, so whoever looks at it meanwhile finds
 * no session and not one that is closing. Both end in schedule_reconnect, where ticker and
 * back-off move together.
 */
#include "core/daemon/control/connection.hpp"

#include <algorithm>

#include "core/control/offers.hpp"
#include "core/daemon/api/status_cell.hpp"
#include "core/log/log.hpp"
#include "core/platform/app_identity.hpp"
#include "core/runtime/bounded.hpp"

namespace strell_core::daemon {

namespace asio = boost::asio;

namespace {

// Without the immediate first tick the first opening would wait a whole ticker period, 30 s by
// default.
runtime::IntervalOptions ticker_options() { return {runtime::MissedTicks::burst, runtime::FirstTick::immediate}; }

// Takes the pointer by value so that the link lives as long as its close runs.
asio::awaitable<void> close_link(std::shared_ptr<ControlLink> link) { co_await link->close(); }

// Control's answers for a device it doesn't know (402, payment, is not one).
bool device_unknown(const CoreError& e) {
    return e.kind() == CoreError::Kind::ControlApi && (e.status() == 401 || e.status() == 403 || e.status() == 404);
}

}  // namespace

ConnectionState::ConnectionState(ConnectionSettings s, runtime::Clock::SteadyTime now)
    : settings(s), ticker(s.ticker_period, ticker_options(), now), backoff(s.retry_first) {}

bool is_connected(const ConnectionState& state) {
    return state.transport && state.transport->session && state.transport->session->has_router();
}

// Leaves the dropping to the caller. With the 30 s limit, checks without a router at 0, 10 and 29
// s give false and one at 30 s gives true; a check that finds a router in between starts the count
// afresh.
bool check_connection(ConnectionState& state, runtime::Clock::SteadyTime now) {
    if (!state.transport) return false;
    if (is_connected(state)) {
        state.disconnected_since.reset();
        return false;
    }
    if (!state.disconnected_since) state.disconnected_since = now;
    return now - *state.disconnected_since >= state.settings.silence_limit;
}

// With a back-off of 16 s, a failure sets the next tick 16 s from now and stores min(32, 30) = 30
// s for the one after. A success leaves the ticker where it is.
void schedule_reconnect(bool session_open, runtime::IntervalSchedule& ticker,
                        std::chrono::steady_clock::duration& backoff, const ConnectionSettings& settings,
                        runtime::Clock::SteadyTime now) {
    if (session_open) {
        backoff = settings.retry_first;
        return;
    }
    ticker.reschedule(now + backoff);
    const std::chrono::steady_clock::duration largest = settings.retry_max;
    backoff = std::min(backoff * 2, largest);
}

bool link_needs_announcing(const ConnectionState& state) {
    return state.transport && state.transport->session &&
           state.transport->session->links_opened() > state.links_announced;
}

void store_opening(ConnectionState& state, std::optional<ControlChannel> opened, runtime::Clock::SteadyTime now) {
    if (opened) {
        state.transport = std::move(opened->transport);
        state.commands = std::move(opened->commands);
        // The opening announced the device on the session's first link.
        if (state.transport->session) state.links_announced = state.transport->session->links_opened();
    } else {
        state.transport.reset();
        state.commands.reset();
    }
    state.disconnected_since.reset();
    schedule_reconnect(state.transport.has_value(), state.ticker, state.backoff, state.settings, now);
}

asio::awaitable<void> drop_lost_session(ConnectionState& state, const runtime::Clock& clock) {
    std::optional<transport::ZenohTransport> lost = std::move(state.transport);
    // Moving from an optional leaves it engaged, so it has to be reset for the record to read as
    // having no session.
    state.transport.reset();
    state.commands.reset();
    if (lost && lost->session) {
        auto closing = close_link(lost->session);
        (void)co_await runtime::finish_within("closing a lost control session", std::move(closing),
                                              state.settings.lost_close_limit);
    }
    state.disconnected_since.reset();
    // Back to 2 s by default, whatever it was: the call below puts the attempt 2 s after the close
    // ended and leaves 4 s for the next failure.
    state.backoff = state.settings.retry_first;
    schedule_reconnect(false, state.ticker, state.backoff, state.settings, clock.now());
}

// The opener and report are held by value because a coroutine lambda's captures must outlive its
// awaits. The offline report has to precede the close, since it travels over that session.
asio::awaitable<void> maintain_control_connection(ConnectionState& state, std::optional<state::Session> saved,
                                                  ControlOpener open, OnlineReport online,
                                                  const runtime::Clock& clock) {
    std::optional<transport::ZenohTransport> old = std::move(state.transport);
    state.transport.reset();
    state.commands.reset();
    if (old) {
        std::string version(agent_version());
        auto offline = transport::publish_offline(*old, std::move(version), state.settings.offline_limit);
        co_await std::move(offline);
        if (old->session) {
            auto closing = close_link(old->session);
            (void)co_await runtime::finish_within("closing the control session", std::move(closing),
                                                  state.settings.close_limit);
        }
    }
    auto opening = open(std::move(saved));
    std::optional<ControlChannel> opened = co_await std::move(opening);
    if (opened && online) {
        auto report = online(opened->transport);
        co_await std::move(report);
    }
    // The clock is read now, so the back-off counts from the end of a failed attempt, however long
    // that took.
    store_opening(state, std::move(opened), clock.now());
}

// The offers themselves are discarded; the call serves as a probe, and its error is what counts.
asio::awaitable<bool> refresh_model_offers(control::SharedControlClient client, bool check, bool headless) {
    if (!check || !client || !client->identity) co_return false;
    auto offers = co_await control::fetch_available_models(client);
    if (offers || !device_unknown(offers.error())) co_return false;
    warn_removed_from_control(headless);
    co_return true;
}

void warn_removed_from_control(bool headless) {
    if (headless)
        LOG_WARN(kConnectionTarget,
                 std::string("Control no longer knows this device, so its cloud keys and routing are dropped; register "
                             "it again with: ") +
                     std::string(platform::kCommandName) + " register --registration-key <key>");
    else
        LOG_WARN(kConnectionTarget,
                 "Control no longer knows this device, so its cloud keys and routing are dropped; set it up again in "
                 "the app");
}

}  // namespace strell_core::daemon
