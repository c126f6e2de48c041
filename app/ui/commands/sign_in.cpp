#include "app/ui/commands/sign_in.hpp"

#include "core/control/client.hpp"
#include "core/control/device_facts.hpp"
#include "core/json/write.hpp"
#include "core/log/log.hpp"

namespace tarnwick::ui::commands {

namespace asio = boost::asio;
namespace sc = strell_core;

std::string sign_in_code_json(const SignInCode& code) {
    sc::json::Writer w;
    w.begin_object();
    w.key("user_code");
    w.string(code.user_code);
    w.key("verification_uri");
    w.string(code.verification_uri);
    w.key("verification_uri_complete");
    if (code.verification_uri_complete) w.string(*code.verification_uri_complete);
    else w.null();
    w.end_object();
    return w.take();
}

std::string report_sign_in_failure(std::string_view step, sc::CoreError error) {
    std::string text = error.to_string();
    LOG_WARN("tarnwick::ui::commands", "sign-in failed", {"step", step}, {"error", text});
    return text;
}

asio::awaitable<sc::Expected<SignInCode, std::string>> setup_begin(PendingSignInSlot& slot,
                                                                   sc::control::SignInSettings settings) {
    const sc::control::ControlClient client = sc::control::control_client_new(std::nullopt);
    std::string name = sc::control::default_device_name();
    auto grant = co_await sc::control::request_device_code(client, std::move(name), sc::control::ClientKind::Desktop,
                                                           std::move(settings));
    if (!grant) co_return sc::unexpected(report_sign_in_failure("device code", std::move(grant.error())));
    slot.replace(PendingSignIn{grant->device_code, std::nullopt, std::nullopt,
                               grant->interval.value_or(sc::control::kDefaultPollInterval)});
    co_return SignInCode{std::move(grant->user_code), std::move(grant->verification_uri),
                         std::move(grant->verification_uri_complete)};
}

}  // namespace tarnwick::ui::commands
