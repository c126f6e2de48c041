#pragma once
// Where the agent's tasks meet its main loop: the status cell that carries the
// latest status record out, the request channel that carries local requests
// in (from the control pipe, the desktop pages and the agent's own background
// tasks), and the environment that an agent run holds for its whole life.
//
// The main loop owns the receiving end of the request channel and is the
// only writer of the status cell; every other task holds copies of the cell
// (to read it) and of the channel's sender.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/daemon/status/app_change.hpp"
#include "core/daemon/status/snapshot.hpp"
#include "core/daemon/status/status_files.hpp"
#include "core/error.hpp"
#include "core/platform/local_socket.hpp"
#include "core/routing/policy.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/watch.hpp"
#include "core/state/desired.hpp"
#include "core/state/model_settings.hpp"
#include "core/state/session.hpp"
#include "core/state/setup_attempt.hpp"

namespace strell_core::serve {
struct GatewayContext;
}

namespace strell_core::daemon {

inline constexpr std::string_view kProductName = "Tarnwick Strell";
inline constexpr std::string_view kCommandName = "tarnwick";

// The agent's own version, as the status record and the start event show it.
std::string_view agent_version();

// The refusal of a second agent: only one may run on a computer, since each
// signs in to Control as this device.
CoreError already_running_error();

// ---- status cell ----

using StatusWatch = runtime::Watch<status::StatusSnapshot>;

// What the status cell holds before the agent first publishes: this version,
// the given edition, phase needs_setup, the gateway port of this process's
// environment, no device, no models, not connected.
status::StatusSnapshot default_status_snapshot(bool headless);

// ---- request channel ----

// A removal's outcome: none when the model is gone, else a sentence for the
// user saying why it is not.
using RemovalAnswer = std::optional<std::string>;

// The main loop's word on a serving or settings change: none when it took the
// change (the status shows it soon), else the sentence saying why it refused.
using ChangeAnswer = std::optional<std::string>;
using ChangeAnswerSender = std::optional<runtime::OneShotSender<ChangeAnswer>>;

namespace local {
struct UpdateNow {};
struct UpdateApply {};
struct Reload {};
struct Shutdown {};
struct SetServing {
    bool serve = false;
    std::string pipeline_id;
    // Told whether the loop took the change; none when nobody asks.
    ChangeAnswerSender answer;
};
struct RemoveModel {
    // The main loop answers here once the removal has ended.
    runtime::OneShotSender<RemovalAnswer> answer;
    std::string pipeline_id;
};
struct CancelDeploy {
    std::string pipeline_id;
};
// Display names from Control's catalogue, by model key.
struct CatalogueNames {
    std::map<std::string, std::string> names;
};
struct SetModelSettings {
    state::ModelSettings settings;
    std::string pipeline_id;
    // Told whether the loop took the change; none when nobody asks.
    ChangeAnswerSender answer;
};
struct ConnectChanged {};
struct AppChanges {
    std::vector<status::AppChange> changes;
};
struct LoadModel {
    std::string pipeline_id;
};
// A staged engine update has put a new build in place.
struct ReapplyEngines {};
struct ShowWindow {};
struct SetupStarted {};
struct SetupPathChosen {
    std::string path;  // "local" or "cloud"
};
struct SetupLeft {
    bool deferred = false;
};
// The update check's answer: the newer version, or none when there is none.
struct UpdateAvailable {
    std::optional<std::string> version;
};
}  // namespace local

using LocalRequest =
    std::variant<local::UpdateNow, local::UpdateApply, local::Reload, local::Shutdown, local::SetServing,
                 local::RemoveModel, local::CancelDeploy, local::CatalogueNames, local::SetModelSettings,
                 local::ConnectChanged, local::AppChanges, local::LoadModel, local::ReapplyEngines,
                 local::ShowWindow, local::SetupStarted, local::SetupPathChosen, local::SetupLeft,
                 local::UpdateAvailable>;

// The variant's name, for log lines.
std::string_view local_request_name(const LocalRequest& request);

inline constexpr std::size_t kRequestChannelCapacity = 8;

using RequestSender = runtime::Sender<LocalRequest>;
using RequestReceiver = runtime::Receiver<LocalRequest>;

// The one request channel of an agent run, room for kRequestChannelCapacity.
std::pair<RequestSender, RequestReceiver> request_channel();

// Puts a request on the channel, waiting while it is full. False once the main
// loop has ended (its receiver is gone); the request is dropped then.
boost::asio::awaitable<bool> send_local_request(RequestSender sender, LocalRequest request);

// ---- the agent environment ----

// What the run function holds for a whole agent run; the caller (desktop
// application or `run` child) makes the status cell and the request channel.
struct AgentEnv {
    std::filesystem::path root;
    StatusWatch status;
    RequestSender requests;
    bool headless = true;  // the edition: "headless", or "desktop" inside the app
    // Bumped by ShowWindow; the desktop side waits on it to bring its window
    // forward. Nothing waits on it in the headless role.
    runtime::Watch<std::uint64_t> show_window{0};
};

// One message of Control's command subscription, as its payload bytes.
struct CommandSample {
    std::string payload;
};
// The command subscription's queue as the loop sees it. It closes when the
// subscription ends.
using CommandReceiver = runtime::Receiver<CommandSample>;
inline constexpr std::size_t kCommandQueueCapacity = 100;

// The agent's open session with Control's message routers, as the main loop
// and the shutdown use it. Absent until the device channel opens one.
class ControlLink {
public:
    virtual ~ControlLink() = default;
    // The command subscription's queue; taken once by the main loop.
    virtual std::optional<CommandReceiver> take_commands() = 0;
    // Reports the agent offline on the lifecycle key.
    virtual boost::asio::awaitable<void> publish_offline() = 0;
    // Closes the session.
    virtual boost::asio::awaitable<void> close() = 0;
};

// What the start-up builds and the main loop then owns; the main loop is its
// only writer, so nothing here is locked except what other tasks share.
struct DaemonContext {
    std::filesystem::path running_marker;
    // The marker was already there at start: the previous run ended without
    // its orderly shutdown.
    bool previous_run_cut_short = false;
    std::optional<state::Session> session;  // none before set-up
    state::DesiredState desired;
    std::optional<std::uint64_t> free_bytes_at_start;
    status::ModelNames model_names;
    status::LoadTimes load_times;
    bool load_times_dirty = false;
    state::ModelSettingsMap model_settings;
    std::optional<state::SetupAttempt> setup_attempt;
    std::chrono::steady_clock::time_point started_at{};

    // Control answered that it no longer knows this device.
    bool removed_from_control = false;
    // Counts changes of the connected coding apps.
    std::uint64_t connect_revision = 0;
    // The newer version the update check found.
    std::optional<std::string> available_update;

    // The compiled routing policy, shared with the gateway.
    std::shared_ptr<routing::SharedCompiledRoute> routing;
    // The open control session; none while the device channel holds none.
    std::unique_ptr<ControlLink> control;
    // Held for the whole run: while it is held no other agent can start.
    std::optional<platform::InstanceLock> instance;
    // Ends the control pipe's server (and with it the socket) when the run ends.
    runtime::CancellationToken pipe_stop;
    // What the serving proxy's requests read, and its end at shutdown.
    std::shared_ptr<serve::GatewayContext> gateway;
    runtime::CancellationToken serving_stop;
};

// ---- free space on the data disk ----

// The free bytes on the disk of the data root as last measured, shared by the
// whole process; kFreeBytesUnknown when never measured, which the sidecar
// loggers read as plenty of room.
inline constexpr std::uint64_t kFreeBytesUnknown = UINT64_MAX;
std::uint64_t last_data_disk_free() noexcept;
void store_data_disk_free(std::optional<std::uint64_t> bytes) noexcept;

}  // namespace strell_core::daemon
