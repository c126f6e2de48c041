/*
 * Makes the main loop's bounded request channel, queues requests on it, and turns a request's
 * variant index into its name for log lines.
 */
#include "core/daemon/api/requests.hpp"

#include <array>

namespace strell_core::daemon {

namespace {

// The order must follow LocalRequest's alternatives, because the index picks the name: Ping is
// alternative 20 and the last entry here. The assertion below compares counts, not order.
constexpr std::array kLocalRequestNames{
    "UpdateNow",      "UpdateApply",  "Reload",        "Shutdown",         "SetServing",   "RemoveModel",
    "CancelDeploy",   "CatalogueNames", "SetModelSettings", "ConnectChanged", "AppChanges", "LoadModel",
    "ReapplyEngines", "ShowWindow",   "SetupStarted",  "SetupPathChosen",  "SetupLeft",    "UpdateAvailable",
    "GpuMemoryRead",  "ConnectedToolsUpdated", "Ping"};
// A name for every kind, so that a new kind without one fails to compile.
static_assert(kLocalRequestNames.size() == std::variant_size_v<LocalRequest>);

}  // namespace

std::string_view local_request_name(const LocalRequest& request) { return kLocalRequestNames[request.index()]; }

std::pair<RequestSender, RequestReceiver> request_channel() {
    return runtime::channel<LocalRequest>(kRequestChannelCapacity);
}

boost::asio::awaitable<bool> send_local_request(RequestSender sender, LocalRequest request) {
    co_return co_await sender.send(std::move(request));
}

}  // namespace strell_core::daemon
