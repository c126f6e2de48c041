#pragma once
// The status cell: the latest status record of the agent, which the main loop
// alone publishes and every other task (the control pipe, the desktop pages,
// the gateway) reads. Also the agent's version as the record and the user's
// texts show it.
//
// These are the agent's own (strell_core::daemon); they sit in a folder of
// their own so that readers of the status include them without the agent's
// implementation.

#include <string_view>

#include "core/daemon/status/snapshot.hpp"
#include "core/runtime/watch.hpp"

namespace strell_core::daemon {

// The agent's own version, as the status record and the start event show it.
std::string_view agent_version();

using StatusWatch = runtime::Watch<status::StatusSnapshot>;

// What the status cell holds before the agent first publishes: this version,
// the given edition, phase needs_setup, the gateway port of this process's
// environment, no device, no models, not connected.
status::StatusSnapshot default_status_snapshot(bool headless);

}  // namespace strell_core::daemon
