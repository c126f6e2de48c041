#pragma once
// The finishing step of every enrolment from the console: store the new
// session, make a running agent take it, otherwise mark the new device
// offline at Control and say how to start the agent, and retire the device
// the stored session named before when that was another one.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <initializer_list>
#include <iosfwd>

#include "app/console/console.hpp"
#include "core/control/deregister.hpp"
#include "core/daemon/ipc/agent_calls.hpp"
#include "core/base/error.hpp"
#include "core/state/session.hpp"

namespace tarnwick::registration {

using console::Console;

struct FinishSettings {
    strell_core::daemon::agent_calls::AgentCallSettings agent;
    strell_core::control::DeregisterSettings deregister;
};

// Makes the data root (private, with its marker) when it is missing and
// tries a file in it: a root that can't hold the session fails here, naming
// the path, before Control is asked for a device this computer couldn't keep.
strell_core::Result<void> check_root_writable(const std::filesystem::path& root);

// Fails only when the new session can't be written, naming the file; the
// device Control has just made is then deregistered again (best effort, and
// said). Everything after the save ends in a line on the console, never in a
// failure.
boost::asio::awaitable<strell_core::Result<void>> register_device(strell_core::state::Session session,
                                                                  std::filesystem::path root, Console console,
                                                                  FinishSettings settings = {});

// Removes state/desired.json (with its kept .previous and .damaged copies)
// and state/status.json with remove_files_or_warn.
void clear_deployed_state(const std::filesystem::path& root, std::ostream& err);

// Removes each file in turn; a missing one is fine, any other failure is
// "warning: could not remove {}: {}" on `err` and the next is still tried.
void remove_files_or_warn(std::initializer_list<std::filesystem::path> files, std::ostream& err);

}  // namespace tarnwick::registration
