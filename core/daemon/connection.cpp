/*
 * Finds out whether Control has dropped this device by making the offers call and looking only at
 * how it fails, then words the warning for the edition that runs.
 */
#include "core/daemon/connection.hpp"

#include "core/control/offers.hpp"
#include "core/daemon/api/status_cell.hpp"
#include "core/log/log.hpp"

namespace strell_core::daemon {

namespace asio = boost::asio;

namespace {

// Control's answers for a device it doesn't know (402, payment, is not one).
bool device_unknown(const CoreError& e) {
    // The kind is checked first, so a 404 carried by another kind of error doesn't count; neither
    // does a 500 from Control.
    return e.kind() == CoreError::Kind::ControlApi && (e.status() == 401 || e.status() == 403 || e.status() == 404);
}

}  // namespace

asio::awaitable<bool> refresh_model_offers(control::SharedControlClient client, bool check, bool headless) {
    if (!check || !client || !client->identity) co_return false;
    auto offers = co_await control::fetch_available_models(client);
    // The offers themselves are discarded. The success test must come first, as there is an error
    // to read only after a failure.
    if (offers || !device_unknown(offers.error())) co_return false;
    warn_removed_from_control(headless);
    co_return true;
}

void warn_removed_from_control(bool headless) {
    if (headless)
        LOG_WARN(kConnectionTarget,
                 std::string("Control no longer knows this device, so its cloud keys and routing are dropped; register "
                             "it again with: ") +
                     std::string(kCommandName) + " register --registration-key <key>");
    else
        LOG_WARN(kConnectionTarget,
                 "Control no longer knows this device, so its cloud keys and routing are dropped; set it up again in "
                 "the app");
}

}  // namespace strell_core::daemon
