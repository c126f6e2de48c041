#pragma once
// One agent run: the start-up that checks the data root and builds the agent's
// state, the main loop that takes every event one at a time, and the orderly
// shutdown. The desktop application and the headless `run` child both run the
// agent through run_daemon.
//
//   auto [requests_tx, requests_rx] = request_channel();
//   AgentEnv env{root, status, requests_tx, /*headless=*/true};
//   Result<void> r = co_await run_daemon(rt.blocking(), std::move(env), std::move(requests_rx));

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "core/daemon/control/connection.hpp"
#include "core/daemon/context.hpp"
#include "core/serve/drain.hpp"
#include "core/daemon/loop_events.hpp"
#include "core/daemon/ipc/server.hpp"
#include "core/daemon/engines/make_engines.hpp"
#include "core/daemon/serving/serving.hpp"
#include "core/daemon/connected_apps.hpp"
#include "core/daemon/telemetry/reachability.hpp"
#include "core/engines/gpu.hpp"
#include "core/base/error.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/telemetry/gpu_watch.hpp"
#include "core/update/boot_guard.hpp"

namespace strell_core::daemon {

inline constexpr std::string_view kDaemonTarget = "strell_core::daemon";
inline constexpr std::string_view kReleaseChannel = "prod";

// The drain of an orderly stop: its limit is 10 s, which a test of the whole
// program shrinks through TARNWICK_TEST_TIMINGS ("drain_limit").
serve::DrainSettings stop_drain_settings();

struct AgentSettings {
    ipc::PipeSettings pipe;
    platform::LocalSocketPath pipe_path = ipc::control_pipe_path();
    // How long the shutdown waits for the offline report, and then for the
    // control session to close, before it goes on without them.
    std::chrono::milliseconds control_close_limit{3'000};
    // One attempt to open the control session for the stored device session;
    // none when it does not open. Unset: the agent never opens one.
    ControlOpener open_control = [](std::optional<state::Session> session) {
        return open_control_session(std::move(session));
    };
    // The reconnect ticker, its back-off and the silence a session may keep.
    ConnectionSettings connection;
    // The housekeeping tick, which also runs the liveness step.
    std::chrono::milliseconds housekeeping_period = kHousekeepingPeriod;
    // The periodic update check, made only while a session is held.
    std::chrono::milliseconds update_check_period = kUpdateCheckPeriod;
    // Asks Control whether it still knows this device (given its client and
    // whether the agent runs headless); true when Control answered that it
    // doesn't. Unset: the device always counts as known.
    std::function<boost::asio::awaitable<bool>(control::SharedControlClient, bool headless)> refresh_model_offers =
        [](control::SharedControlClient client, bool headless) {
            return ::strell_core::daemon::refresh_model_offers(std::move(client), true, headless);
        };
    // How long the loop waits for that answer; no answer counts as known.
    std::chrono::milliseconds offers_limit{10'000};
    // The model downloads' limits, and the guard against restarting them on
    // every crash of a crash loop.
    model_downloads::DownloadTaskSettings downloads;
    model_downloads::ResumeSettings resume;
    // The engines the engine worker drives (its pool is the run's own).
    EngineListSettings engines;
    // The memory figures the peer offer is sized against; unset: the computer's own.
    MemorySource memory;
    // How long the shutdown waits for the engines to stop.
    std::chrono::milliseconds engines_stop_limit{10'000};
    // Where the device sampler reads its figures (the process and device
    // trees, the GPU library's name) and its nvidia-smi limits.
    telemetry::GpuWatchSettings device;
    // A restart on free ports for a taken port comes at most this often.
    std::chrono::milliseconds port_restart_spacing{30'000};
    // How long the set-up probe waits for a peer's health answer.
    std::chrono::milliseconds setup_probe_limit{2'000};
    // Starts the installed program again and ends this process, after a
    // rollback at start or a committed update at shutdown.
    update::RestartAgent restart_agent = update::restart_installed_program();
    // How long the reachability watch waits for each cloud provider's host.
    std::chrono::milliseconds reachability_probe_limit = kReachabilityProbeLimit;
    // The GPU listings the agent runs itself: at start and while a model
    // starts or loads.
    engines::gpu::GpuListingSettings gpu_listing;
    // The Claude gateway's connection cap, restart hold-off and waits.
    ClaudeGatewaySettings claude_gateway;
    // The connected-apps jobs' lock waits, and what the stop gives them.
    ConnectedAppsSettings connected_apps;
    // What an orderly stop gives the gateway's replies in flight.
    serve::DrainSettings gateway_drain = stop_drain_settings();
};

// The start-up: data folders, the control pipe, the update boot guard, the
// test-crash marker, session, desired state (loaded, the settings sent at
// registration applied, then saved back), running marker and the routing
// state, then the facts the agent remembers across runs. Fails only before
// the running marker is written: when another agent holds the pipe, or its
// lock or socket can't be made. The boot guard may end the process instead,
// when it rolls an update back.
boost::asio::awaitable<Result<DaemonContext>> daemon_start(runtime::BlockingPool& pool, AgentEnv env,
                                                           AgentSettings settings = {});

// The whole run: daemon_start, the main loop until a signal, the end of the
// session, a Shutdown request or a staged update, then the shutdown. Success
// after an orderly shutdown; the start-up's error when it failed. A shutdown
// for a staged update ends with the swap and the restart, which ends the
// process; the run returns only their error.
boost::asio::awaitable<Result<void>> run_daemon(runtime::BlockingPool& pool, AgentEnv env,
                                                RequestReceiver requests, AgentSettings settings = {});

// The id the next local removal gets (local_command_id "remove"); counts
// per process.
std::string next_local_removal_id();

}  // namespace strell_core::daemon
