/*
 * Turns a key from the options or the environment into an enrolled session and hands it to
 * registration::register_device, which finishes the command. run_register picks the key and stops
 * early, before anything is sent, when there is no key or the root can't be written. A fleet key
 * goes through enroll_device, a registration key through register_headless, which builds its own
 * request body; both give the same kind of result, so one path carries on from there.
 */
#include "app/main/enrol_commands.hpp"

#include <ostream>

#include "core/control/client.hpp"
#include "core/control/device_facts.hpp"
#include "core/onboard/fleet.hpp"
#include "core/onboard/machine_id.hpp"
#include "core/platform/env.hpp"
#include "core/base/text.hpp"

namespace tarnwick::main {

namespace asio = boost::asio;
namespace sc = strell_core;

namespace {

// A key from the environment counts when it is set, text, and not blank.
std::optional<std::string> key_from_env(std::string_view variable) {
    auto value = sc::platform::env_text(variable);
    if (!value) return std::nullopt;
    const std::string_view trimmed = sc::text::trim_unicode_space(*value);
    // The view points into `value`, so the result is copied out before `value` goes. A variable
    // set to "  " counts as unset, and " abc " gives "abc".
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

asio::awaitable<sc::Result<sc::state::Session>> register_headless(std::string registration_key,
                                                                  std::optional<std::string> device_name,
                                                                  std::filesystem::path root) {
    const sc::control::ControlClient client = sc::control::control_client_new(std::nullopt);
    const std::string hash = sc::onboard::machine_id_hash(root);
    const std::string name = device_name ? *device_name : sc::control::default_device_name();

    boost::json::object fields;
    fields["machine_id_hash"] = hash;
    // An unknown computer name is still sent, as an empty hostname, while an empty device name is
    // left out of the body.
    fields["hostname"] = sc::control::computer_name().value_or("");
    fields["device_type"] = "other";
    boost::json::value body = sc::onboard::enroll_body(std::move(fields));
    if (!name.empty()) body.as_object()["device_name"] = name;
    std::string path = "/devices/headless/register-with-reg-key";
    std::string sent_name = name;
    std::string context = "on registration";
    co_return co_await sc::onboard::enrol_with_key(client, std::move(path), std::move(registration_key),
                                                   std::move(body), std::move(sent_name), std::move(context));
}

asio::awaitable<sc::Result<registration::CommandEnd>> run_register(RegisterArgs args, std::filesystem::path root,
                                                                   registration::Console console,
                                                                   registration::FinishSettings settings) {
    std::optional<std::string> fleet_key = std::move(args.fleet_key);
    std::optional<std::string> registration_key = std::move(args.registration_key);
    // The environment is read only when both options are absent, so a TARNWICK_FLEET_KEY left in
    // the shell can't override a --registration-key typed on the command line.
    if (!fleet_key && !registration_key) {
        fleet_key = key_from_env("TARNWICK_FLEET_KEY");
        registration_key = key_from_env("TARNWICK_REGISTRATION_KEY");
    }
    if (!fleet_key && !registration_key) {
        console.err << kRegisterUsage << std::flush;
        co_return registration::CommandEnd::UsageShown;
    }
    // Checked before the exchange, so that an unwritable root doesn't cost a registration at
    // Control.
    if (auto writable = registration::check_root_writable(root); !writable)
        co_return sc::unexpected(std::move(writable.error()));
    // Only a starting value: both branches below overwrite it.
    sc::Result<sc::state::Session> session = sc::unexpected(sc::CoreError::cancelled());
    // With both keys present the fleet key wins and the registration key goes unused.
    if (fleet_key) {
        std::string key = std::move(*fleet_key);
        session = co_await sc::onboard::enroll_device(root, std::move(key), std::move(args.device_name));
    } else {
        std::string key = std::move(*registration_key);
        // `root` is copied here because register_device still needs it afterwards.
        session = co_await register_headless(std::move(key), std::move(args.device_name), root);
    }
    if (!session) co_return sc::unexpected(std::move(session.error()));
    auto finished = co_await registration::register_device(std::move(*session), std::move(root), console,
                                                           std::move(settings));
    if (!finished) co_return sc::unexpected(std::move(finished.error()));
    co_return registration::CommandEnd::Done;
}

}  // namespace tarnwick::main
