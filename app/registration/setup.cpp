/*
 * Turns the options of `setup` into one device session and passes it to register_device. run_setup
 * checks the options, then the root, and only then starts an enrolment, so wrong usage or an
 * unwritable folder leaves no device behind. It handles the fleet key itself and leaves the ways
 * that need a registration key to obtain_session.
 */
#include "app/registration/setup.hpp"

#include <ostream>

#include "core/onboard/fleet.hpp"
#include "core/onboard/registration.hpp"

namespace tarnwick::registration {

namespace asio = boost::asio;
namespace sc = strell_core;

namespace {

// The registration key must be present, as it is read without a check; run_setup guarantees this
// by coming here only when there is no fleet key and the usage test has passed.
asio::awaitable<sc::Result<sc::state::Session>> obtain_session(SetupArgs args, std::filesystem::path root,
                                                               std::ostream& out,
                                                               sc::control::SignInSettings sign_in) {
    std::string key = *args.registration_key;
    // Tested before the token: with both given, the known device is activated and neither the
    // token nor a device name is used.
    if (args.device_id) {
        std::string device_id = std::move(*args.device_id);
        co_return co_await sc::onboard::activate_with_key(std::move(key), std::move(device_id));
    }
    if (args.token) {
        std::string token = std::move(*args.token);
        co_return co_await sc::onboard::register_with_key(std::move(token), std::move(key),
                                                          std::move(args.device_name));
    }
    co_return co_await sc::onboard::sign_in_and_register(std::move(key), std::move(args.device_name), out,
                                                         std::move(sign_in));
}

}  // namespace

asio::awaitable<sc::Result<CommandEnd>> run_setup(SetupArgs args, std::filesystem::path root, Console console,
                                                  SetupSettings settings) {
    if (!args.fleet_key && !args.registration_key) {
        console.err << kSetupUsage << std::flush;
        co_return CommandEnd::UsageShown;
    }
    if (auto writable = check_root_writable(root); !writable) co_return sc::unexpected(std::move(writable.error()));
    // The result needs some value before the branches; both of them overwrite this error.
    sc::Result<sc::state::Session> session = sc::unexpected(sc::CoreError::cancelled());
    if (args.fleet_key) {
        std::string fleet_key = std::move(*args.fleet_key);
        session = co_await sc::onboard::enroll_device(root, std::move(fleet_key), std::move(args.device_name));
    } else {
        // `args` is moved from as a whole, so nothing after this line may read it.
        session = co_await obtain_session(std::move(args), root, console.out, std::move(settings.sign_in));
    }
    if (!session) co_return sc::unexpected(std::move(session.error()));
    auto finished = co_await register_device(std::move(*session), std::move(root), console, std::move(settings.finish));
    if (!finished) co_return sc::unexpected(std::move(finished.error()));
    co_return CommandEnd::Done;
}

}  // namespace tarnwick::registration
