#pragma once
// Enrolment with the organisation's fleet key: one key handed to many
// devices, presented as the bearer of POST {base}/devices/enroll together
// with the machine-id hash, the device's names and the agent facts. The key
// is a credential: it goes only into that header, never to a log or a file.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include <string_view>

#include "core/control/client.hpp"
#include "core/base/error.hpp"
#include "core/state/session.hpp"

namespace strell_core::onboard {

// "file:<path>": the file's text trimmed of white space (Onboarding "could
// not read fleet key file {path}: {why}" or "fleet key file {path} is
// empty"); any other value is the key exactly as given.
Result<std::string> resolve_fleet_key(const std::string& value);

// The enrolments without a user sign-in: POST `body` to {base}{path} with
// `bearer`, read Control's RegisterResponse, require its blob (`context` in
// the refusal), and derive the session under the client's base, keeping
// Control's device name over `sent_name` when it is a usable one.
boost::asio::awaitable<Result<state::Session>> enrol_with_key(const control::ControlClient& client,
                                                              std::string path, std::string bearer,
                                                              boost::json::value body, std::string sent_name,
                                                              std::string context);

// One enrolment attempt; the session derived from Control's answer, with the
// device name Control gave when it is a usable one. Writes nothing but the
// machine-id file. Without a device name the default one is sent.
boost::asio::awaitable<Result<state::Session>> enroll_device(std::filesystem::path root, std::string fleet_key,
                                                             std::optional<std::string> device_name);

}  // namespace strell_core::onboard
