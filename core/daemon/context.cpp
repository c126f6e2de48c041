#include "core/daemon/context.hpp"

#include <array>
#include <atomic>

namespace strell_core::daemon {

namespace {

constexpr std::array kLocalRequestNames{
    "UpdateNow",      "UpdateApply",  "Reload",        "Shutdown",         "SetServing",   "RemoveModel",
    "CancelDeploy",   "CatalogueNames", "SetModelSettings", "ConnectChanged", "AppChanges", "LoadModel",
    "ReapplyEngines", "ShowWindow",   "SetupStarted",  "SetupPathChosen",  "SetupLeft",    "UpdateAvailable"};
// A name for every kind, so that a new kind without one fails to compile.
static_assert(kLocalRequestNames.size() == std::variant_size_v<LocalRequest>);

std::atomic<std::uint64_t> g_data_disk_free{kFreeBytesUnknown};

}  // namespace

std::string_view agent_version() { return STRELL_VERSION; }

CoreError already_running_error() {
    return CoreError::other(std::string(kProductName) + " is already running on this computer; `" +
                            std::string(kCommandName) + " status` shows it. A second copy would sign in as this device too");
}

status::StatusSnapshot default_status_snapshot(bool headless) {
    status::StatusSnapshot s;
    s.version = std::string(agent_version());
    s.edition = std::string(headless ? status::kHeadlessEdition : status::kDesktopEdition);
    s.phase = status::Phase::NeedsSetup;
    s.serve_port = status::default_serve_port();
    return s;
}

std::string_view local_request_name(const LocalRequest& request) { return kLocalRequestNames[request.index()]; }

std::pair<RequestSender, RequestReceiver> request_channel() {
    return runtime::channel<LocalRequest>(kRequestChannelCapacity);
}

boost::asio::awaitable<bool> send_local_request(RequestSender sender, LocalRequest request) {
    co_return co_await sender.send(std::move(request));
}

std::uint64_t last_data_disk_free() noexcept { return g_data_disk_free.load(std::memory_order_relaxed); }

void store_data_disk_free(std::optional<std::uint64_t> bytes) noexcept {
    g_data_disk_free.store(bytes.value_or(kFreeBytesUnknown), std::memory_order_relaxed);
}

}  // namespace strell_core::daemon
