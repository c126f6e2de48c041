#pragma once
// The device-code sign-in (OAuth 2.0 device authorization grant names, JSON
// bodies): ask Control for a pair of codes, then poll until the person
// approves, refuses, or the window closes. Both requests go to the API base
// without a bearer token.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/control/client.hpp"
#include "core/control/device_facts.hpp"
#include "core/base/error.hpp"
#include "core/runtime/clock.hpp"

namespace strell_core::control {

struct DeviceCodeGrant {
    // Polled with; never shown.
    std::string device_code;
    std::string user_code;
    std::string verification_uri;
    std::optional<std::string> verification_uri_complete;
    // Seconds between token requests; callers use kDefaultPollInterval without.
    std::optional<std::uint64_t> interval;
};

struct Token {
    std::string access_token;
};

inline constexpr std::uint64_t kDefaultPollInterval = 5;

struct SignInSettings {
    // The one repeat of a code request that met a slow Control.
    std::chrono::milliseconds repeat_deadline{60'000};
    // Polling gives up at the first cycle that starts later than this.
    std::chrono::milliseconds window{600'000};
    // Added to the pause on 429 and "slow_down".
    std::chrono::milliseconds slow_down_step{5'000};
    // What one second of Control's interval is.
    std::chrono::milliseconds interval_unit{1'000};
    const runtime::Clock* clock = &runtime::real_clock();
    // Waits between token requests; a timer when empty.
    std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> pause;
};

// POST {base}/auth/device/code with {"client_metadata": device facts}. A
// first attempt that timed out, could not connect, or got 502, 503 or 504 is
// repeated once at once (logged at info) under the longer deadline.
boost::asio::awaitable<Result<DeviceCodeGrant>> request_device_code(const ControlClient& client,
                                                                    std::string device_name, ClientKind kind,
                                                                    SignInSettings settings = {});

// Polls POST {base}/auth/device/token until Control decides: the access
// token, or Onboarding "authorization denied", "device code expired",
// "authorization timed out"; Http when a request gets no reply; ControlApi
// for any other refusal. The code's error is read at /detail/error.
boost::asio::awaitable<Result<std::string>> poll_device_token(const ControlClient& client, std::string device_code,
                                                              std::uint64_t interval, SignInSettings settings = {});

}  // namespace strell_core::control
