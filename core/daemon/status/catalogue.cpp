/*
 * Turns Control's model listing into display names by model id, from a body in hand or by fetching
 * it. Both ways end in names_of, so repeated ids are settled alike. A failed fetch ends without
 * calling `deliver`, while an empty listing still delivers an empty map.
 */
#include "core/daemon/status/catalogue.hpp"

#include "core/log/log.hpp"

namespace strell_core::daemon::status {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "strell_core::daemon::status";

// The later of two offers of one id wins.
std::map<std::string, std::string> names_of(std::vector<control::AvailableModel> models) {
    std::map<std::string, std::string> names;
    // Plain insertion would keep the first entry: ("m1", "A") followed by ("m1", "B") must give
    // "B".
    for (control::AvailableModel& m : models) names.insert_or_assign(std::move(m.model_id), std::move(m.display_name));
    return names;
}

}  // namespace

Result<std::map<std::string, std::string>> read_catalogue_names(std::string_view body) {
    auto models = control::read_listing(body);
    if (!models) return unexpected(std::move(models.error()));
    return names_of(std::move(*models));
}

// The parameters are taken by value so that the coroutine's frame keeps them alive across its
// suspensions.
asio::awaitable<void> fetch_catalogue_names(control::SharedControlClient client, CatalogueNamesSink deliver) {
    auto fetched = co_await control::fetch_available_models(client);
    if (!fetched) {
        LOG_DEBUG(kTarget, "catalogue names not fetched", {"error", fetched.error().to_string()});
        co_return;
    }
    std::map<std::string, std::string> names = names_of(std::move(*fetched));
    const bool delivered = co_await deliver(std::move(names));
    if (!delivered) LOG_DEBUG(kTarget, "catalogue names dropped: the loop has stopped");
}

}  // namespace strell_core::daemon::status
