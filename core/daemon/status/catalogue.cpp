#include "core/daemon/status/catalogue.hpp"

#include "core/json/record.hpp"
#include "core/log/log.hpp"

namespace strell_core::json {
template <>
struct Record<daemon::status::AvailableModel> {
    using T = daemon::status::AvailableModel;
    static constexpr std::string_view name = "AvailableModel";
    static constexpr auto members =
        std::make_tuple(req("model_id", &T::model_id), req("display_name", &T::display_name),
                        req("model_type", &T::model_type), req("size_bytes", &T::size_bytes),
                        req("filename_on_server", &T::filename_on_server));
};
template <>
struct Record<daemon::status::Listing> {
    using T = daemon::status::Listing;
    static constexpr std::string_view name = "Listing";
    static constexpr auto members = std::make_tuple(req("models", &T::models));
};
}  // namespace strell_core::json

namespace strell_core::daemon::status {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "strell_core::daemon::status";

asio::awaitable<Result<std::map<std::string, std::string>>> fetch_names(const control::ControlClient& client) {
    auto url = control::agent_url(client, "/available-models");
    if (!url) co_return unexpected(std::move(url.error()));
    http::Request request;
    request.method = http::Method::Get;
    request.url = std::move(*url);
    auto keyed = control::with_device_key(client, std::move(request));
    if (!keyed) co_return unexpected(std::move(keyed.error()));
    auto sent = co_await client.http.send(std::move(*keyed));
    if (!sent) co_return unexpected(control::http_error(sent.error()));
    auto accepted = co_await control::check_control_status(std::move(*sent));
    if (!accepted) co_return unexpected(std::move(accepted.error()));
    auto body = co_await accepted->read_body();
    if (!body) co_return unexpected(control::http_error(body.error()));
    co_return read_catalogue_names(*body);
}

}  // namespace

Result<std::map<std::string, std::string>> read_catalogue_names(std::string_view body) {
    auto listing = json::read_text<Listing>(body);
    if (!listing) return unexpected(CoreError::http("failed to decode the reply body: " + listing.error().text()));
    std::map<std::string, std::string> names;
    for (AvailableModel& m : listing->models) names.insert_or_assign(std::move(m.model_id), std::move(m.display_name));
    return names;
}

asio::awaitable<void> fetch_catalogue_names(control::SharedControlClient client, CatalogueNamesSink deliver) {
    auto fetched = co_await fetch_names(*client);
    if (!fetched) {
        LOG_DEBUG(kTarget, "catalogue names not fetched", {"error", fetched.error().to_string()});
        co_return;
    }
    std::map<std::string, std::string> names = std::move(*fetched);
    const bool delivered = co_await deliver(std::move(names));
    if (!delivered) LOG_DEBUG(kTarget, "catalogue names dropped: the loop has stopped");
}

}  // namespace strell_core::daemon::status
