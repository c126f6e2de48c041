#pragma once
// The one task that follows the agent's status for the desktop: each new
// snapshot goes to every page as the event `status`, opens the set-up window
// when the device has just come to need set-up, and refreshes the tray when
// what the tray shows has changed. Ends when the agent's status watch closes.

#include <boost/asio/awaitable.hpp>

#include "app/ui/ui.hpp"

namespace tarnwick::ui {

inline constexpr std::string_view kStatusEvent = "status";

// Spawns the pump on the app's runtime. `session_missing`: the set-up window
// is already open from start-up, so the first needs_setup doesn't open it.
void start_status_pump(App& app, bool session_missing);

// The pump itself; the app outlives it.
boost::asio::awaitable<void> status_pump(App* app, bool session_missing);

}  // namespace tarnwick::ui
