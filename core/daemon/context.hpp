#pragma once
// What an agent run holds: the environment the run function is given for the
// whole run, and the context that the start-up builds and the main loop then
// owns. The agent's interface that other parts of the program use (the local
// requests, the status cell, the control link) is in core/daemon/api.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/control/client.hpp"
#include "core/daemon/api/control_link.hpp"
#include "core/daemon/claude_gateway.hpp"
#include "core/daemon/control/connection.hpp"
#include "core/daemon/api/requests.hpp"
#include "core/daemon/api/status_cell.hpp"
#include "core/daemon/api/job_outcome.hpp"
#include "core/daemon/telemetry/log_trim.hpp"
#include "core/daemon/engines/engine_change.hpp"
#include "core/daemon/serving/model_runtime.hpp"
#include "core/engines/health.hpp"
#include "core/engines/llm/events.hpp"
#include "core/daemon/model_downloads/registry.hpp"
#include "core/daemon/model_downloads/resume.hpp"
#include "core/daemon/status/status_files.hpp"
#include "core/platform/local_socket.hpp"
#include "core/routing/policy.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/watch.hpp"
#include "core/state/desired.hpp"
#include "core/state/model_settings.hpp"
#include "core/state/session.hpp"
#include "core/state/setup_attempt.hpp"
#include "core/serve/usage.hpp"
#include "core/telemetry/analytics.hpp"

namespace strell_core::serve {
struct GatewayContext;
}

namespace strell_core::daemon {

struct ControlTaskChannels;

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
    // Which pipelines' display names were asked of Control's catalogue, and when.
    status::CatalogueAsks catalogue_asks;
    // The language models at run time: llama-swap's word on each, their
    // load states and load times.
    ModelRuntime model_runtime;
    state::ModelSettingsMap model_settings;
    std::optional<state::SetupAttempt> setup_attempt;
    // The events waiting for Control, and what was already reported.
    telemetry::AnalyticsState analytics;
    std::chrono::steady_clock::time_point started_at{};

    // Control answered that it no longer knows this device.
    bool removed_from_control = false;
    // Counts changes of the connected coding apps.
    std::uint64_t connect_revision = 0;
    // The newer version the update check found.
    std::optional<std::string> available_update;
    // The update this device rolled back, as the record read at the start says.
    std::optional<status::RolledBackUpdate> rolled_back_update;
    // Set once a supervised agent finds its supervisor gone: nothing starts
    // it again if it stops.
    bool supervisor_gone = false;
    // When the logs folder was last trimmed, and the free space then.
    TrimRecord log_trim;

    // The compiled routing policy, shared with the gateway.
    std::shared_ptr<routing::SharedCompiledRoute> routing;
    // Control's API client for the session's identity (none before set-up);
    // replaced whenever the session is.
    control::SharedControlClient control_client;
    // What the credential holder and the cloud-key task follow.
    std::shared_ptr<ControlTaskChannels> control_tasks;
    // The control session and its health: made by the start-up with its
    // first opening, then driven by the main loop.
    std::optional<ConnectionState> connection;
    // Held for the whole run: while it is held no other agent can start.
    std::optional<platform::InstanceLock> instance;
    // Ends the control pipe's server (and with it the socket) when the run ends.
    runtime::CancellationToken pipe_stop;
    // Wakes once that server has ended, the replies under way written (its
    // sending end goes with the server's task).
    std::optional<runtime::OneShotReceiver<bool>> pipe_closed;
    // What the serving proxy's requests read, and its end at shutdown.
    std::shared_ptr<serve::GatewayContext> gateway;
    runtime::CancellationToken serving_stop;
    // Why the serving proxy isn't listening, once its first bind has failed.
    runtime::Watch<std::optional<std::string>> serving_failure{std::nullopt};
    // The main loop's end of the gateway's usage records.
    std::optional<runtime::Receiver<serve::UsageRecord>> usage_receiver;

    // The model files, with the sending end of the job-outcome channel.
    std::shared_ptr<model_downloads::ModelStore> model_store;
    // The main loop's end of that channel, until the loop takes it.
    std::optional<JobOutcomeReceiver> job_outcomes;
    model_downloads::DownloadRegistry downloads;
    // Interrupted downloads held back after repeated crashes.
    model_downloads::ResumeHold download_hold;

    // The engine worker's queue; none until the start-up has started it.
    std::optional<EngineWorkerHandle> engine_worker;
    // The main loop's end of the engine-event channel, until the loop takes it.
    std::optional<runtime::Receiver<engines::llm::SwapEvent>> engine_events;
    // The engines' health from the worker's last EngineStatuses.
    std::vector<engines::EngineHealth> engine_health;
    // The last restart of the language-model engine on free ports for a
    // taken port.
    std::optional<std::chrono::steady_clock::time_point> port_restart_at;
    // At the last engine event some model was loading or loaded: a staged
    // engine build waits until none is.
    bool model_busy = false;

    // The models this device serves to its coding tools, as the telemetry
    // step last found them; each Claude gateway listener reads it.
    serve::anthropic::ServedModelsWatch served_models{std::vector<connect::ServingModel>{}};
    // The Claude gateway's listener while one runs (or ended unnoticed), and
    // the instant before which no new one starts.
    std::optional<ClaudeGatewayTask> claude_gateway_task;
    std::optional<std::chrono::steady_clock::time_point> claude_gateway_retry_at;
};

}  // namespace strell_core::daemon
