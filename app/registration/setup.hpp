#pragma once
// The body of `setup`: enrol this device by fleet key, by activating a known
// device id, with a given user token, or after the device-code sign-in, then
// finish with register_device.

#include <boost/asio/awaitable.hpp>

#include <filesystem>

#include "app/registration/setup_args.hpp"
#include "app/registration/register_device.hpp"
#include "core/control/sign_in.hpp"
#include "core/base/error.hpp"

namespace tarnwick::registration {

using console::CommandEnd;

struct SetupSettings {
    strell_core::control::SignInSettings sign_in;
    FinishSettings finish;
};

inline constexpr std::string_view kSetupUsage =
    "usage: tarnwick setup --registration-key <key> [--token <jwt>] [--device-name <n>] |  --registration-key <key> "
    "--device-id <id>  |  --fleet-key <key|file:path>\n";

// The first way the options allow, in this order: a fleet key; without a
// registration key, the usage text on `err` (UsageShown, nothing sent); a
// device id; a token; the sign-in. Options the chosen way doesn't use are
// ignored. Reads no environment variable for keys.
boost::asio::awaitable<strell_core::Result<CommandEnd>> run_setup(SetupArgs args, std::filesystem::path root,
                                                                  Console console, SetupSettings settings = {});

}  // namespace tarnwick::registration
