#pragma once
// Telling Control to forget a device: one DELETE of the device's own address
// with its key, sent a second time only when the first got no reply at all.
// Prints nothing and changes no local file; callers decide what to tell.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

#include "core/control/client.hpp"
#include "core/base/error.hpp"

namespace strell_core::control {

struct DeregisterSettings {
    // Each attempt's whole limit, in place of the client's usual one.
    std::chrono::milliseconds limit{60'000};
};

// One DELETE of `url` with the device key, under `limit`; the reply whatever
// its status. NotOnboarded without an identity, Http without a reply.
boost::asio::awaitable<Result<http::Reply>> delete_device_at_control(const ControlClient& client, std::string url,
                                                                     std::chrono::milliseconds limit);

// Removes the client's device at Control. 2xx, 401 and 404 are success: a
// device Control no longer knows, or whose key it has already revoked, is
// gone from the fleet. Any other status is ControlApi and is not retried.
boost::asio::awaitable<Result<void>> deregister(const ControlClient& client, DeregisterSettings settings = {});

}  // namespace strell_core::control
