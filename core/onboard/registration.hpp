#pragma once
// The enrolments that take a single-device registration key: registration on
// behalf of a signed-in user (a token given, or obtained by the device-code
// sign-in), and activation of a device id Control already knows. Each makes
// its own Control client from TARNWICK_API_BASE (a stored session plays no
// part) and hands back the session without writing it.

#include <boost/asio/awaitable.hpp>

#include <iosfwd>
#include <optional>
#include <string>

#include "core/control/sign_in.hpp"
#include "core/base/error.hpp"
#include "core/state/session.hpp"

namespace strell_core::onboard {

// Registers with the user's token as bearer. The name is sent and kept
// exactly as given (the default name without one); Control's own name for
// the device is not used.
boost::asio::awaitable<Result<state::Session>> register_with_key(std::string token, std::string registration_key,
                                                                 std::optional<std::string> device_name);

// POST {base}/agent/activate-with-key with {device_id, registration_key,
// device_type "edge_device"} and no bearer; the session keeps the device id
// and has no device name.
boost::asio::awaitable<Result<state::Session>> activate_with_key(std::string registration_key,
                                                                 std::string device_id);

// The device-code sign-in from the console, then register_with_key with the
// person's token. Where to approve the device goes to `out`.
boost::asio::awaitable<Result<state::Session>> sign_in_and_register(std::string registration_key,
                                                                    std::optional<std::string> device_name,
                                                                    std::ostream& out,
                                                                    control::SignInSettings settings = {});

}  // namespace strell_core::onboard
