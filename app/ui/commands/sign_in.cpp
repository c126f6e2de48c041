#include "app/ui/commands/sign_in.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/ui/commands/bodies.hpp"
#include "app/ui/commands/opening.hpp"
#include "core/control/client.hpp"
#include "core/control/deregister.hpp"
#include "core/control/device_facts.hpp"
#include "core/control/enrolment.hpp"
#include "core/json/record.hpp"
#include "core/json/write.hpp"
#include "core/log/log.hpp"
#include "core/settings/paths.hpp"
#include "core/runtime/spawn.hpp"
#include "core/state/session.hpp"

namespace tarnwick::ui::commands {

namespace asio = boost::asio;
namespace sc = strell_core;

namespace {

// Control's answer to the key request.
struct Minted {
    std::string registration_key;
};

}  // namespace

}  // namespace tarnwick::ui::commands

template <>
struct strell_core::json::Record<tarnwick::ui::commands::Minted> {
    using T = tarnwick::ui::commands::Minted;
    static constexpr std::string_view name = "Minted";
    static constexpr auto members = std::make_tuple(req("registration_key", &T::registration_key));
};

namespace tarnwick::ui::commands {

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

namespace {

asio::awaitable<void> sleep_for(std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<sc::Expected<SignInCode, std::string>> setup_begin(PendingSignInSlot& slot,
                                                                   sc::control::SignInSettings settings,
                                                                   std::chrono::milliseconds limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    const sc::control::ControlClient client = sc::control::control_client_new(std::nullopt);
    std::string name = sc::control::default_device_name();
    // The person waits on this step with nothing to approve yet: it has a
    // limit of its own, well short of the request's and its repeat's.
    auto raced = co_await (sc::control::request_device_code(client, std::move(name), sc::control::ClientKind::Desktop,
                                                            std::move(settings)) ||
                           sleep_for(limit));
    if (raced.index() == 1) {
        co_return sc::unexpected(
            report_sign_in_failure("device code", sc::CoreError::other(std::string(kControlSilent))));
    }
    auto& grant = std::get<0>(raced);
    if (!grant) co_return sc::unexpected(report_sign_in_failure("device code", std::move(grant.error())));
    slot.replace(PendingSignIn{grant->device_code, std::nullopt, std::nullopt,
                               grant->interval.value_or(sc::control::kDefaultPollInterval)});
    co_return SignInCode{std::move(grant->user_code), std::move(grant->verification_uri),
                         std::move(grant->verification_uri_complete)};
}

namespace {

// A key that lets this device register once, within the hour, in the name of
// the person who approved the sign-in.
asio::awaitable<sc::Result<std::string>> mint_registration_key(const sc::control::ControlClient& client,
                                                               std::string token) {
    boost::json::object body;
    body["ttl_hours"] = 1;
    body["registration_source"] = "onboarding_wizard";
    const boost::json::value doc = std::move(body);
    std::string url = client.base + "/devices/registration-keys";
    std::optional<std::string> bearer = std::move(token);
    auto accepted = co_await sc::control::post_json(client, std::move(url), std::move(bearer), sc::json::to_text(doc));
    if (!accepted) co_return sc::unexpected(std::move(accepted.error()));
    auto read = co_await sc::control::read_reply_text(std::move(*accepted));
    if (!read) co_return sc::unexpected(std::move(read.error()));
    auto minted = sc::json::read_text<Minted>(*read);
    if (!minted) co_return sc::unexpected(sc::control::undecodable_reply(minted.error().text()));
    co_return std::move(minted->registration_key);
}

// Ends once the slot no longer holds this sign-in: a newer one began, or the
// set-up window closed.
asio::awaitable<void> until_superseded(const PendingSignInSlot* slot, std::string device_code,
                                       std::chrono::milliseconds every) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (slot->is_current(device_code)) {
        timer.expires_after(every);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// The access token; none when the sign-in was superseded first (the poll,
// and a request of it in flight, is then called off); the poll's error.
asio::awaitable<sc::Expected<std::optional<std::string>, sc::CoreError>> wait_for_authorization(
    const sc::control::ControlClient& client, const PendingSignInSlot& slot, std::string device_code,
    std::uint64_t interval, const CommandSettings& settings) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto raced = co_await (sc::control::poll_device_token(client, device_code, interval, settings.sign_in) ||
                           until_superseded(&slot, device_code, settings.sign_in_check));
    if (raced.index() == 1) co_return std::optional<std::string>{};
    auto& polled = std::get<0>(raced);
    if (!polled) co_return sc::unexpected(std::move(polled.error()));
    co_return std::optional<std::string>(std::move(*polled));
}

// The registration with the minted key, as the session it grants.
asio::awaitable<sc::Result<sc::state::Session>> register_device(std::string token, std::string key) {
    const sc::control::ControlClient client = sc::control::control_client_new(std::nullopt);
    auto registered =
        co_await sc::control::register_with_key(client, std::move(token), std::move(key), sc::control::default_device_name());
    if (!registered) co_return sc::unexpected(std::move(registered.error()));
    auto blob = sc::control::require_config_blob(std::move(registered->config), "on registration");
    if (!blob) co_return sc::unexpected(std::move(blob.error()));
    co_return sc::control::save_identity(std::move(*blob), std::move(registered->device_id),
                                         std::move(registered->api_key), std::move(registered->device_name),
                                         std::move(registered->org_id), client.base);
}

// Log calls stay out of the coroutines' bodies: g++ 12 can compile one that
// follows an awaited result into a trap.
void warn_replaced_device_kept(const std::string& device, const sc::CoreError& error) {
    LOG_WARN(kCommandsTarget, "could not deregister the replaced device", {"device", device},
             {"error", error.to_string()});
}

// Switches the existing entry on; a missing one is a failure, never made here.
void start_at_login_on(const std::filesystem::path& root) {
    auto on = set_run_at_login_answer(/*installed_copy=*/true, root, true);
    if (!on) LOG_WARN(kCommandsTarget, "start at login not turned on", {"error", on.error()});
}

// The device this computer was before leaves the fleet; nobody waits for it.
asio::awaitable<void> deregister_replaced_device(sc::state::Session previous) {
    const std::string device = previous.identity.device_id;
    const sc::control::ControlClient client = sc::control::control_client_new(std::move(previous.identity));
    auto gone = co_await sc::control::deregister(client);
    if (!gone) warn_replaced_device_kept(device, gone.error());
}

}  // namespace

asio::awaitable<sc::Expected<std::string, std::string>> setup_wait(App* app) {
    Ui& ui = app->ui();
    const CommandSettings& settings = app->settings().commands;
    auto pending = ui.pending_sign_in.get();
    if (!pending) co_return sc::unexpected(std::string(kNoSetupInProgress));
    const std::string code = pending->device_code;
    const sc::control::ControlClient client = sc::control::control_client_new(std::nullopt);

    std::string token;
    if (pending->access_token) {
        token = *pending->access_token;
    } else {
        auto approved = co_await wait_for_authorization(client, ui.pending_sign_in, code, pending->interval, settings);
        if (!approved) co_return sc::unexpected(report_sign_in_failure("authorization", std::move(approved.error())));
        if (!*approved) co_return sc::unexpected(std::string(kSetupClosed));
        token = std::move(**approved);
        ui.pending_sign_in.store_token(code, token);
    }

    std::string key;
    if (pending->registration_key) {
        key = *pending->registration_key;
    } else {
        auto minted = co_await mint_registration_key(client, token);
        if (!minted) co_return sc::unexpected(report_sign_in_failure("registration key", std::move(minted.error())));
        key = std::move(*minted);
        ui.pending_sign_in.store_registration_key(code, key);
    }
    if (!ui.pending_sign_in.is_current(code)) co_return sc::unexpected(std::string(kSetupClosed));

    auto session = co_await register_device(std::move(token), std::move(key));
    if (!session) co_return sc::unexpected(report_sign_in_failure("register", std::move(session.error())));
    const std::string device_id = session->identity.device_id;

    // The device this computer was before, when the stored session names
    // another one; an unreadable session replaces nothing.
    std::optional<sc::state::Session> replaced;
    if (auto stored = sc::state::load_session(ui.root); stored && *stored && (*stored)->identity.device_id != device_id)
        replaced = std::move(**stored);
    if (auto saved = sc::state::save_session(sc::paths::session_file(ui.root), *session); !saved)
        co_return sc::unexpected(report_sign_in_failure("save session", std::move(saved.error())));
    ui.pending_sign_in.finish(code);

    // A stopped agent reads the session at its next start.
    sc::daemon::LocalRequest reload = sc::daemon::local::Reload{};
    (void)co_await send_to_agent(ui.channels.commands, std::move(reload));
    if (sc::paths::is_installed_copy(ui.root)) start_at_login_on(ui.root);
    if (replaced)
        sc::runtime::spawn(app->executor(), "replaced device deregistration",
                           deregister_replaced_device(std::move(*replaced)));
    co_return device_id;
}

asio::awaitable<CommandResult> run(CommandContext ctx, calls::SetupBegin) {
    const CommandSettings& settings = ctx.app->settings().commands;
    auto code = co_await setup_begin(ctx.app->ui().pending_sign_in, settings.sign_in, settings.sign_in_start_limit);
    if (!code) co_return sc::unexpected(std::move(code.error()));
    co_return sign_in_code_json(*code);
}

asio::awaitable<CommandResult> run(CommandContext ctx, calls::SetupWait) {
    auto device = co_await setup_wait(ctx.app);
    if (!device) co_return sc::unexpected(std::move(device.error()));
    sc::json::Writer w;
    w.string(*device);
    co_return w.take();
}

// The person called the sign-in off: a wait under way ends as when the
// window closes, and nothing it would have registered is.
asio::awaitable<CommandResult> run(CommandContext ctx, calls::SetupCancel) {
    ctx.app->ui().pending_sign_in.clear();
    co_return std::string("null");
}

}  // namespace tarnwick::ui::commands
