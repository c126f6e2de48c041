#pragma once
// Control's side of enrolment: the reply every registration and enrolment
// gets, the refusal of a reply without configuration blob, the registration
// with a registration key on behalf of a signed-in user, and the common form
// of the enrolment requests (a JSON body, a bearer token that is not the
// device's own key, the status check, a record read from the reply).

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/control/client.hpp"
#include "core/base/error.hpp"

namespace strell_core::control {

// Control's answer to a registration or an enrolment.
struct RegisterResponse {
    std::string device_id;
    std::string api_key;
    std::optional<std::string> org_id;
    // Control's name for the device; enrolments keep it when it is usable.
    std::optional<std::string> device_name;
    // The configuration blob the session is derived from (null counts as none).
    std::optional<boost::json::value> config;
};

// The reply body read as a RegisterResponse; Http as a decoding failure.
Result<RegisterResponse> read_register_response(std::string_view body);

// The blob unchanged; without one, Onboarding "Control returned no config
// blob {context}; cannot derive zenoh credentials".
Result<boost::json::value> require_config_blob(std::optional<boost::json::value> blob, std::string_view context);

// A POST of the compact JSON `body` to `url`, with "Authorization: Bearer
// {bearer}" when a bearer is given, under the client's deadline or the
// request's own. A 2xx reply with its body unread; otherwise Http (no reply)
// or ControlApi (a refusal).
boost::asio::awaitable<Result<http::Reply>> post_json(const ControlClient& client, std::string url,
                                                      std::optional<std::string> bearer, std::string body,
                                                      std::optional<std::chrono::milliseconds> deadline = {});

// POST {base}/devices/register-with-key with the user's token as bearer and
// {registration_key, name, device_type "other", metadata: agent facts}.
boost::asio::awaitable<Result<RegisterResponse>> register_with_key(const ControlClient& client, std::string token,
                                                                   std::string registration_key, std::string name);

}  // namespace strell_core::control
