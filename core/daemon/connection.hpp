#pragma once
// Whether Control still knows this device: asked through the offers call
// while the device has an identity but no open control session. The answer
// is the agent's removed-from-Control mark.

#include <boost/asio/awaitable.hpp>

#include "core/control/client.hpp"

namespace strell_core::daemon {

inline constexpr std::string_view kConnectionTarget = "strell_core::daemon::connection";

// True only when `check` is on, the client has an identity and Control
// answers the offers call with 401, 403 or 404 (then with the warning of
// warn_removed_from_control); false in every other case, a failed request
// included, and then silently.
boost::asio::awaitable<bool> refresh_model_offers(control::SharedControlClient client, bool check, bool headless);

// The warning that Control no longer knows the device, worded for the
// headless agent (how to register again) or the desktop (set it up again).
void warn_removed_from_control(bool headless);

}  // namespace strell_core::daemon
