#pragma once
// The runner's arms for `setup` and `register`, and the headless
// registration exchange only `register` uses.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "app/main/cli.hpp"
#include "app/registration/register_device.hpp"
#include "app/registration/setup.hpp"
#include "core/base/error.hpp"
#include "core/state/session.hpp"

namespace tarnwick::main {

inline constexpr std::string_view kRegisterUsage =
    "usage: tarnwick register --registration-key <KEY> [--device-name <n>]  |  --fleet-key <KEY|file:path>\n"
    "keys may also come from TARNWICK_REGISTRATION_KEY / TARNWICK_FLEET_KEY in the environment\n";

// POST {base}/devices/headless/register-with-reg-key with the registration
// key as bearer and {machine_id_hash, hostname, device_type "other", agent
// facts, device_name unless empty}; the session with Control's device name
// when it is a usable one. Writes nothing but the machine-id file.
boost::asio::awaitable<strell_core::Result<strell_core::state::Session>> register_headless(
    std::string registration_key, std::optional<std::string> device_name, std::filesystem::path root);

// The options' keys, or with neither option the environment's (trimmed, the
// fleet key first); a fleet key enrols, a registration key registers
// headlessly, neither shows the usage text. Ends in register_device.
boost::asio::awaitable<strell_core::Result<registration::CommandEnd>> run_register(
    RegisterArgs args, std::filesystem::path root, registration::Console console,
    registration::FinishSettings settings = {});

}  // namespace tarnwick::main
