/*
 * Obtains a device session from Control in three ways, each with its own client and a one-use path
 * that stops at the first error and hands it back unchanged or as an undecodable reply.
 * Registration sends a bearer token along with the key; activation posts the key and an existing
 * device id without one; the console sign-in obtains a token and then goes through registration.
 * Registration and activation both insist on a config blob before save_identity builds the
 * session, so a reply lacking one never yields a session. No state is shared between calls.
 */
#include "core/onboard/registration.hpp"

#include <ostream>

#include "core/control/client.hpp"
#include "core/control/device_facts.hpp"
#include "core/control/enrolment.hpp"
#include "core/json/record.hpp"

namespace strell_core::onboard {
namespace {
// What activation reads from the reply. The config is optional here so that its absence is
// reported by require_config_blob, with its own context text, and not as a decoding failure.
struct ActivateResponse {
    std::string api_key;
    std::optional<std::string> org_id;
    std::optional<boost::json::value> config;
};
}  // namespace
}  // namespace strell_core::onboard

namespace strell_core::json {
// The specialisation has to sit in the json namespace, after the struct is complete; the struct's
// unnamed namespace is still reachable as onboard::ActivateResponse within this source file.
template <>
struct Record<onboard::ActivateResponse> {
    using T = onboard::ActivateResponse;
    static constexpr std::string_view name = "ActivateResponse";
    static constexpr auto members = std::make_tuple(req("api_key", &T::api_key),
                                                    opt("org_id", &T::org_id).array_optional(),
                                                    opt("config", &T::config).array_optional());
};
}  // namespace strell_core::json

namespace strell_core::onboard {

namespace asio = boost::asio;

asio::awaitable<Result<state::Session>> register_with_key(std::string token, std::string registration_key,
                                                          std::optional<std::string> device_name) {
    const control::ControlClient client = control::control_client_new(std::nullopt);
    const std::string name = device_name ? *device_name : control::default_device_name();
    // A separate copy is moved into the request, because `name` is needed again for the session
    // after the reply arrives.
    std::string sent_name = name;
    auto reply = co_await control::register_with_key(client, std::move(token), std::move(registration_key),
                                                     std::move(sent_name));
    if (!reply) co_return unexpected(std::move(reply.error()));
    auto blob = control::require_config_blob(std::move(reply->config), "on registration");
    if (!blob) co_return unexpected(std::move(blob.error()));
    co_return control::save_identity(std::move(*blob), std::move(reply->device_id), std::move(reply->api_key), name,
                                     std::move(reply->org_id), client.base);
}

asio::awaitable<Result<state::Session>> activate_with_key(std::string registration_key, std::string device_id) {
    const control::ControlClient client = control::control_client_new(std::nullopt);
    boost::json::object fields;
    // Copied and not moved: `device_id` goes into the session at the end, once the reply has been
    // accepted.
    fields["device_id"] = device_id;
    fields["registration_key"] = registration_key;
    fields["device_type"] = "edge_device";
    const boost::json::value body = std::move(fields);
    std::string text = json::to_text(body);
    std::string url = client.base + "/agent/activate-with-key";
    std::optional<std::string> no_bearer;
    auto accepted = co_await control::post_json(client, std::move(url), std::move(no_bearer), std::move(text));
    if (!accepted) co_return unexpected(std::move(accepted.error()));
    auto read = co_await control::read_reply_text(std::move(*accepted));
    if (!read) co_return unexpected(std::move(read.error()));
    auto reply = json::read_text<ActivateResponse>(*read);
    // A body that arrived but doesn't decode is reported differently from the transport errors
    // above, which pass through as they are.
    if (!reply) co_return unexpected(control::undecodable_reply(reply.error().text()));
    auto blob = control::require_config_blob(std::move(reply->config), "on activation");
    if (!blob) co_return unexpected(std::move(blob.error()));
    co_return control::save_identity(std::move(*blob), std::move(device_id), std::move(reply->api_key), std::nullopt,
                                     std::move(reply->org_id), client.base);
}

// `out` is held by reference across the suspensions, so the stream must outlive the awaited
// coroutine. The registration key isn't sent until the sign-in has succeeded.
asio::awaitable<Result<state::Session>> sign_in_and_register(std::string registration_key,
                                                             std::optional<std::string> device_name,
                                                             std::ostream& out, control::SignInSettings settings) {
    const control::ControlClient client = control::control_client_new(std::nullopt);
    std::string shown_name = device_name ? *device_name : control::default_device_name();
    auto grant = co_await control::request_device_code(client, std::move(shown_name), control::ClientKind::Cli,
                                                       settings);
    if (!grant) co_return unexpected(std::move(grant.error()));
    // The complete address is preferred, leaving the user only a code to compare; with the plain
    // address the code has to be typed in.
    if (grant->verification_uri_complete) {
        out << "To authorize this device, open:\n\n    " << *grant->verification_uri_complete << "\n\n"
            << "and approve the request (it should show code " << grant->user_code << ").\n\n";
    } else {
        out << "To authorize this device, open:\n\n    " << grant->verification_uri << "\n\n"
            << "and enter the code: " << grant->user_code << "\n\n";
    }
    // Flushed before polling suspends the coroutine, or the instructions could stay in the buffer
    // while the user is expected to act on them.
    out << "Waiting for authorization...\n" << std::flush;
    const std::uint64_t interval = grant->interval.value_or(control::kDefaultPollInterval);
    std::string device_code = std::move(grant->device_code);
    auto token = co_await control::poll_device_token(client, std::move(device_code), interval, settings);
    if (!token) co_return unexpected(std::move(token.error()));
    std::string access_token = std::move(*token);
    // `device_name` is passed on as it came, still empty when none was given, so registration
    // works out the default name for itself.
    auto session = co_await register_with_key(std::move(access_token), std::move(registration_key),
                                              std::move(device_name));
    co_return std::move(session);
}

}  // namespace strell_core::onboard
