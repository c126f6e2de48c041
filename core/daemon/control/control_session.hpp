#pragma once
// One attempt to join Control's message routers: a Zenoh client session from
// the device session's transport settings, and the subscription to the
// device's command inbox. The attempt never retries; its callers do (the
// connection state's ticker). What it adds is the logging policy for
// failures: a series of failures logs at info for its first 30 s, then at
// warning, counted from the series' first failure until an opening succeeds.
//
//   std::optional<ControlChannel> channel = co_await open_control_session(session);
//   if (!channel) ... logged; try again later ...

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/daemon/api/control_link.hpp"
#include "core/runtime/clock.hpp"
#include "core/state/session.hpp"
#include "core/transport/publish.hpp"
#include "core/transport/zenoh/session.hpp"

namespace strell_core::daemon {

inline constexpr std::string_view kConnectionTarget = "strell_core::daemon::connection";

// An open session: the transport every publication goes through and the
// command subscription's queue.
struct ControlChannel {
    transport::ZenohTransport transport;
    CommandReceiver commands;
};

// When the current series of failed openings began. Shared by the whole
// process; the lock is held only to read or change the instant.
class FailureClock {
public:
    // Notes a failure at `now` (starting a series when none runs) and returns
    // the whole time since the series began.
    std::chrono::seconds note_failure(std::chrono::steady_clock::time_point now);
    // An opening succeeded: the next failure starts a new series.
    void clear();

private:
    std::mutex mu_;
    std::optional<std::chrono::steady_clock::time_point> since_;
};
FailureClock& control_failure_clock();

// Failures are logged at info while their series is younger than this.
inline constexpr std::chrono::seconds kQuietFailures{30};

struct ControlSessionSettings {
    transport::zenoh::SessionSettings zenoh;
    // The whole attempt, every endpoint together, each getting an equal
    // share; a router that answers later is left alone (its late session is
    // closed at once).
    std::chrono::milliseconds open_limit{10'000};
    const runtime::Clock* clock = &runtime::real_clock();
    FailureClock* failures = &control_failure_clock();
};

// None at once without a session; none after logging when the attempt
// failed ("zenoh connect failed; will retry") or the inbox could not be
// subscribed ("command subscription failed", the new session then closed).
boost::asio::awaitable<std::optional<ControlChannel>> open_control_session(std::optional<state::Session> session,
                                                                           ControlSessionSettings settings = {});

}  // namespace strell_core::daemon
