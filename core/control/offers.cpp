/*
 * Asks Control which models it offers this device, requests the deployment of one, and reports one
 * that was removed. The calls go through the device request helpers and differ in how strictly
 * they take the answer: the listing must decode, a deploy request is content with an accepting
 * status, and the uninstalled report returns nothing and logs its failure. Decoding is kept in the
 * two read functions, apart from the sending.
 */
#include "core/control/offers.hpp"

#include "core/control/device_call.hpp"
#include "core/json/record.hpp"
#include "core/log/log.hpp"

namespace strell_core::json {
template <>
struct Record<control::AvailableModel> {
    using T = control::AvailableModel;
    static constexpr std::string_view name = "AvailableModel";
    static constexpr auto members =
        std::make_tuple(req("model_id", &T::model_id), req("display_name", &T::display_name),
                        req("model_type", &T::model_type), req("size_bytes", &T::size_bytes),
                        req("filename_on_server", &T::filename_on_server));
};
template <>
struct Record<control::Listing> {
    using T = control::Listing;
    static constexpr std::string_view name = "Listing";
    static constexpr auto members = std::make_tuple(req("models", &T::models));
};
template <>
struct Record<control::DeployRequested> {
    using T = control::DeployRequested;
    static constexpr std::string_view name = "DeployRequested";
    static constexpr auto members = std::make_tuple(opt("status", &T::status));
};
}  // namespace strell_core::json

namespace strell_core::control {

namespace asio = boost::asio;

namespace {

// The uninstalled report's warning belongs to the agent, which starts it.
constexpr std::string_view kReportTarget = "strell_core::daemon";

}  // namespace

Result<std::vector<AvailableModel>> read_listing(std::string_view body) {
    // Listing serves as the envelope around the array; callers get the vector moved out of it, and
    // an empty array is a success with no offers.
    auto listing = read_reply_record<Listing>(body);
    if (!listing) return unexpected(std::move(listing.error()));
    return std::move(listing->models);
}

Result<DeployRequested> read_deploy_requested(std::string_view body) { return read_reply_record<DeployRequested>(body); }

// The client is dereferenced unchecked here and in request_deploy, so callers must pass one that
// isn't null. It is taken by value, so the coroutine keeps its own copy while it is suspended.
asio::awaitable<Result<std::vector<AvailableModel>>> fetch_available_models(SharedControlClient client) {
    auto body = co_await device_call_body(*client, http::Method::Get, "/available-models");
    if (!body) co_return unexpected(std::move(body.error()));
    co_return read_listing(*body);
}

asio::awaitable<Result<DeployRequested>> request_deploy(SharedControlClient client, std::string model_id) {
    // The id is encoded as one path segment, so a slash inside it can't split the path and address
    // something else.
    const std::string suffix = "/models/" + percent_encode_path_segment(model_id) + "/request-deploy";
    auto sent = co_await send_device_request(*client, http::Method::Post, suffix);
    if (!sent) co_return unexpected(std::move(sent.error()));
    auto accepted = co_await check_control_status(std::move(*sent));
    if (!accepted) co_return unexpected(std::move(accepted.error()));
    // Control took the request once it said so: a body that can't be read,
    // or doesn't read as the record, is a reply without a status.
    auto body = co_await read_reply_text(std::move(*accepted));
    if (!body) co_return DeployRequested{};
    // An unreadable record and a record without status give the same result, an empty status,
    // which never equals kAlreadyInstalled.
    co_return read_deploy_requested(*body).value_or(DeployRequested{});
}

asio::awaitable<void> report_model_uninstalled(SharedControlClient client, std::string model) {
    // Checked first because the call below dereferences the client.
    if (!client) {
        LOG_WARN(kReportTarget, "uninstalled report failed", {"error", CoreError::not_onboarded().to_string()});
        co_return;
    }
    const std::string suffix = "/models/" + percent_encode_path_segment(model) + "/uninstalled";
    auto sent = co_await send_device_request(*client, http::Method::Post, suffix);
    // Collects the failure from either branch so that it is logged in one place. A 204 or a 404
    // leaves it empty and logs nothing; a 500 fills it from the reply.
    std::optional<CoreError> failed;
    if (!sent) {
        failed = std::move(sent.error());
    } else if (!status_passes(sent->status()) && sent->status() != 404) {
        // Building the error takes over the reply, so the status has to be examined before this.
        CoreError refused = co_await control_api_error(std::move(*sent));
        failed = std::move(refused);
    }
    if (failed) LOG_WARN(kReportTarget, "uninstalled report failed", {"error", failed->to_string()});
}

}  // namespace strell_core::control
