#pragma once
// The set-up window's first step of the device-code sign-in: ask Control for
// the codes, keep what the wait step needs in the pending sign-in slot, and
// give the page what it shows (never the device code).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/ui/pending_sign_in.hpp"
#include "app/ui/ui.hpp"
#include "core/control/sign_in.hpp"
#include "core/base/error.hpp"

namespace tarnwick::ui::commands {

using ui::PendingSignIn;
using ui::PendingSignInSlot;

// What the page shows: {user_code, verification_uri, verification_uri_complete}.
struct SignInCode {
    std::string user_code;
    std::string verification_uri;
    std::optional<std::string> verification_uri_complete;
};

// The page's JSON of the code, verification_uri_complete null without one.
std::string sign_in_code_json(const SignInCode& code);

// Logs the warning "sign-in failed" with the step and the error's text, and
// returns that text for the page.
std::string report_sign_in_failure(std::string_view step, strell_core::CoreError error);

inline constexpr std::string_view kNoSetupInProgress = "no setup in progress";
inline constexpr std::string_view kSetupClosed = "setup closed before the sign-in finished";
inline constexpr std::string_view kControlSilent = "Control didn't answer in time";

// The codes for the page, or the failure's text (reported with the step
// "device code"); a failure leaves the slot as it was. Past `limit` in all
// the request is called off and the text is kControlSilent.
boost::asio::awaitable<strell_core::Expected<SignInCode, std::string>> setup_begin(
    PendingSignInSlot& slot, strell_core::control::SignInSettings settings = {},
    std::chrono::milliseconds limit = std::chrono::seconds(20));

// Waits for the person's approval of the pending sign-in and turns it into
// a registered device: a registration key minted in their name, the
// registration, session.json, the agent told to reload, start at login on
// (installed copy only), the device this computer was before deregistered in
// the background. Each step's result is kept in the slot, so a wait after a
// failure goes on from the step that failed. The new device's id, or the
// failure's text.
boost::asio::awaitable<strell_core::Expected<std::string, std::string>> setup_wait(App* app);

}  // namespace tarnwick::ui::commands
