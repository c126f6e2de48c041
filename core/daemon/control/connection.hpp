#pragma once
// The agent's record of its control session and of the session's health: it
// notices a session that has reached no router for 30 s and drops it, and
// reopens a missing session on a ticker that a back-off moves (2, 4, 8, 16,
// then every 30 s while attempts fail; back to 2 s after a success). The main
// loop owns the record and awaits these operations in place; nothing here
// runs on a task of its own.
//
//   if (check_connection(state, now)) co_await drop_lost_session(state, clock);
//   ... on a ticker tick without a session:
//   co_await maintain_control_connection(state, saved_session, open, online, clock);

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/control/client.hpp"
#include "core/daemon/control/control_session.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/interval.hpp"
#include "core/state/session.hpp"
#include "core/transport/publish.hpp"

namespace strell_core::daemon {

struct ConnectionSettings {
    // The reconnect ticker's period, and the back-off's first and largest step.
    std::chrono::milliseconds ticker_period{30'000};
    std::chrono::milliseconds retry_first{2'000};
    std::chrono::milliseconds retry_max{30'000};
    // How long an open session may go without a router before it is dropped.
    std::chrono::milliseconds silence_limit{30'000};
    // Closing a session whose routers are gone is abandoned after this.
    std::chrono::milliseconds lost_close_limit{3'000};
    // The offline report before a session is replaced, and the close after it.
    std::chrono::milliseconds offline_limit{3'000};
    std::chrono::milliseconds close_limit{10'000};
};

// One opening attempt (open_control_session, or a test's double).
using ControlOpener = std::function<boost::asio::awaitable<std::optional<ControlChannel>>(std::optional<state::Session>)>;
// The online report on a newly opened session.
using OnlineReport = std::function<boost::asio::awaitable<void>(transport::ZenohTransport)>;

struct ConnectionState {
    // The ticker's first tick is due at `now`; the back-off starts at its first step.
    ConnectionState(ConnectionSettings s, runtime::Clock::SteadyTime now);

    ConnectionSettings settings;
    // The open session, through which everything is published; none before
    // the first opening and after a drop.
    std::optional<transport::ZenohTransport> transport;
    // The open session's command subscription, until the loop takes it.
    std::optional<CommandReceiver> commands;
    runtime::IntervalSchedule ticker;
    std::chrono::steady_clock::duration backoff;
    // When the open session was first seen without a router.
    std::optional<runtime::Clock::SteadyTime> disconnected_since;
    // The open session's links that the device was announced on (online and
    // its models' status); a link opened again since needs the announcement
    // again, as its router may have started afresh.
    std::uint64_t links_announced = 0;
};

// The open session kept itself through a lost link, and the link it opened
// again hasn't had the device announced on it yet.
bool link_needs_announcing(const ConnectionState& state);

// False without a session; else whether it reaches a router now.
bool is_connected(const ConnectionState& state);

// The liveness step: true when the open session has been without a router
// for the whole silence limit, counted from the first check that found it so.
bool check_connection(ConnectionState& state, runtime::Clock::SteadyTime now);

// After an attempt: with a session the back-off goes back to its first step;
// without one the ticker's next tick moves to now plus the back-off, which
// then doubles up to its largest step.
void schedule_reconnect(bool session_open, runtime::IntervalSchedule& ticker, std::chrono::steady_clock::duration& backoff,
                        const ConnectionSettings& settings, runtime::Clock::SteadyTime now);

// Stores what an opening returned and schedules the next attempt by it.
void store_opening(ConnectionState& state, std::optional<ControlChannel> opened, runtime::Clock::SteadyTime now);

// Takes the silent session out and closes it within the lost-close limit,
// without an offline report (its routers are gone); the next attempt then
// comes one back-off step later.
boost::asio::awaitable<void> drop_lost_session(ConnectionState& state, const runtime::Clock& clock);

// Replaces whatever session there is with a newly opened one: offline on the
// old one and its close, then the opening and, when it opened, the online
// report; the outcome is stored and the next attempt scheduled by it.
boost::asio::awaitable<void> maintain_control_connection(ConnectionState& state, std::optional<state::Session> saved,
                                                         ControlOpener open, OnlineReport online,
                                                         const runtime::Clock& clock);

// Whether Control still knows this device, asked through the offers call
// while the device has an identity but no open control session: true only
// when `check` is on, the client has an identity and Control answers with
// 401, 403 or 404 (then with the warning of warn_removed_from_control); false
// in every other case, a failed request included, and then silently. The
// answer is the agent's removed-from-Control mark.
boost::asio::awaitable<bool> refresh_model_offers(control::SharedControlClient client, bool check, bool headless);

// The warning that Control no longer knows the device, worded for the
// headless agent (how to register again) or the desktop (set it up again).
void warn_removed_from_control(bool headless);

}  // namespace strell_core::daemon
