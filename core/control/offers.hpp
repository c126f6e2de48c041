#pragma once
// Control's view of this device's models: the offers it makes the device
// (its catalogue), the deploy request for one of them, and the report that a
// model has left the device.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/control/client.hpp"

namespace strell_core::control {

// One offer; every member required.
struct AvailableModel {
    std::string model_id;
    std::string display_name;
    std::string model_type;
    std::uint64_t size_bytes = 0;
    std::string filename_on_server;
    friend bool operator==(const AvailableModel&, const AvailableModel&) = default;
};

struct Listing {
    std::vector<AvailableModel> models;
};

// Control's answer to a deploy request.
struct DeployRequested {
    // "already_installed": Control holds the model as on this device already
    // and started nothing.
    std::optional<std::string> status;
};

inline constexpr std::string_view kAlreadyInstalled = "already_installed";

// The offers in a reply body, in Control's order; the Http kind (a failure to
// decode the reply body) when it is not exactly one Listing.
Result<std::vector<AvailableModel>> read_listing(std::string_view body);
Result<DeployRequested> read_deploy_requested(std::string_view body);

// GET {base}/agent/{device}/available-models.
boost::asio::awaitable<Result<std::vector<AvailableModel>>> fetch_available_models(SharedControlClient client);

// POST {base}/agent/{device}/models/{model id}/request-deploy without a body.
// Fails only when it gets no answer or a status outside 200 to 299; a success
// whose body can't be read or isn't the record has no status.
boost::asio::awaitable<Result<DeployRequested>> request_deploy(SharedControlClient client, std::string model_id);

// POST {base}/agent/{device}/models/{model}/uninstalled without a body, once.
// A success or 404 ends it quietly; any other outcome is the warning
// "uninstalled report failed" (target strell_core::daemon), "not onboarded"
// when there is no client or it holds no identity. Meant to run as a task of
// its own that nobody awaits.
boost::asio::awaitable<void> report_model_uninstalled(SharedControlClient client, std::string model);

}  // namespace strell_core::control
