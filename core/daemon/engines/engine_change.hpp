#pragma once
// The engine worker's queue as its senders see it: the changes, the handle
// that the main loop keeps and clones, and the sends, which never wait. A
// change somebody waits for (an Apply with a command or pipeline id, an
// Unload, an AgentUpdate) holds one of 256 permits until its job has ended;
// a further one is refused at once. The worker itself is in reconciler.hpp.

#include <cstddef>
#include <vector>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/control/client.hpp"
#include "core/daemon/api/job_outcome.hpp"
#include "core/daemon/engines/engine_slot.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/semaphore.hpp"

namespace strell_core::daemon {

inline constexpr std::size_t kEngineChangePermits = 256;

// The pipeline kinds, in the order an engine's served kinds are listed.
inline constexpr std::string_view kPipelineKinds[] = {"language_model", "audio_transcriber", "image_classifier",
                                                      "audio_classifier"};

// The worker's answer to StopEngines: every engine has stopped.
struct EnginesStopped {};

namespace engine_change {
struct Apply {
    SharedDesired desired;
    std::string text;  // the result text of the command that made it
    std::optional<std::string> command_id;
    std::optional<std::string> pipeline_id;  // whose inference the change must start
    std::optional<std::string> kind;         // the command's pipeline kind
};
struct Unload {
    SharedDesired desired;
    std::string pipeline_id;
    std::string model_file;
    std::string text;
    std::optional<std::string> command_id;
    std::optional<std::string> kind;
};
struct Refresh {
    SharedDesired desired;
};
struct RestartEngine {
    SharedDesired desired;
    std::string engine;
    // Models whose port another program holds: they get new ports.
    std::vector<std::string> taken_ports = {};
};
struct FetchEngine {
    std::string kind;
};
struct LoadAhead {
    std::string alias;
};
struct AgentUpdate {
    std::optional<std::string> command_id;
    control::SharedControlClient control;
    bool headless = true;
};
struct StopEngines {
    runtime::OneShotSender<EnginesStopped> reply;
};
}  // namespace engine_change

using EngineChangeKind =
    std::variant<engine_change::Apply, engine_change::Unload, engine_change::Refresh, engine_change::RestartEngine,
                 engine_change::FetchEngine, engine_change::LoadAhead, engine_change::AgentUpdate,
                 engine_change::StopEngines>;

// A queued change, with its permit when it holds one.
struct EngineChange {
    EngineChangeKind change;
    std::optional<runtime::Semaphore::Permit> permit;
};

// A shared copy of `desired` for a change.
SharedDesired share_desired(const state::DesiredState& desired);

// Whether a change of this kind holds a permit while it waits.
bool needs_permit(const EngineChangeKind& change);

// An agent-update request as the update task takes it; the permit goes back
// when the task is done with it.
struct UpdateRequest {
    std::optional<std::string> command_id;
    control::SharedControlClient control;
    bool headless = true;
    std::optional<runtime::Semaphore::Permit> permit;
};
using UpdateQueue = runtime::UnboundedSender<UpdateRequest>;

inline constexpr std::string_view kUpdaterStopped = "Strell's updater has stopped; restart Strell";

// The main loop's handle; copies share the queue and the permits.
struct EngineWorkerHandle {
    runtime::UnboundedSender<EngineChange> changes;
    runtime::Semaphore permits{kEngineChangePermits};
    JobOutcomeSender outcomes;
};

enum class EngineSend { sent, no_permit, closed };

// Never waits: takes a permit for a change that needs one (none free: the
// change is dropped), then queues it.
EngineSend send_to_engine_worker(const EngineWorkerHandle& handle, EngineChangeKind change);

// For a caller that took a permit earlier: it goes with the change, or back
// at once when the change needs none. Never waits.
EngineSend send_to_engine_worker_with_permit(const EngineWorkerHandle& handle, EngineChangeKind change,
                                             runtime::Semaphore::Permit permit);

// An Apply of `desired` that nobody waits for; a stopped worker is ignored.
void send_engine_change(const EngineWorkerHandle& handle, const state::DesiredState& desired);

}  // namespace strell_core::daemon
