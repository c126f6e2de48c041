#pragma once
// The runner's arms that manage the agent's presence on the device:
// `service` (the start-at-login entry and the agent it starts), `reset`
// (what the agent deployed, and with --hard its enrolment) and `uninstall`
// (the whole program, and its registration with Control).
//
// They reach the agent only to stop it, and always wait until it has gone
// before any of its files is removed, so that a quitting agent can't write
// them back.

#include <boost/asio/awaitable.hpp>

#include <filesystem>

#include "app/console/console.hpp"
#include "app/main/cli.hpp"
#include "app/main/installed.hpp"
#include "core/control/deregister.hpp"
#include "core/daemon/ipc/agent_calls.hpp"
#include "core/base/error.hpp"
#include "core/programs/first_run.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace tarnwick::main {

struct PresenceSettings {
    strell_core::daemon::agent_calls::AgentCallSettings agent;
    strell_core::control::DeregisterSettings deregister;
    // Copying the program into the data root.
    strell_core::first_run::InstallSettings install;
    // Removing the program's folders.
    RemovalSettings removal;
    // Stopping a supervisor that an agent's stop leaves running.
    strell_core::platform::SupervisorStopSettings supervisors;
};

// install: a copy other than the installed one copies itself into the data
// root first; then the entry is written and the agent started from it, and
// the `tarnwick` command linked (its note printed the first time).
// uninstall: the entry goes, a running agent stays. start: the agent starts
// as the entry starts it. stop: the agent is asked to stop and waited for,
// and a supervisor still there (one waiting to restart a crashed agent) is
// stopped too, and said so.
boost::asio::awaitable<strell_core::Result<void>> run_service(ServiceSubcommand child, std::filesystem::path root,
                                                              console::Console console,
                                                              strell_core::runtime::BlockingPool& blocking,
                                                              PresenceSettings settings);

// With `hard`, deregisters while the agent may still run; then stops the
// agent; then removes the session and the analytics and set-up files (hard),
// the deployed state, and the engine builds and models (`artifacts`). Fails
// only when the session can't be removed, before anything else is.
boost::asio::awaitable<strell_core::Result<void>> run_reset(command::Reset reset, std::filesystem::path root,
                                                            console::Console console,
                                                            strell_core::runtime::BlockingPool& blocking,
                                                            PresenceSettings settings);

// Marks the root as being removed, reads the session's identity (unless
// `keep_registration`), removes the entry, stops the agent and its
// supervisor, undoes the
// apps' connections, removes the program's files and last deregisters. Stops
// before removing any file while the journal still holds a connection's
// record: it is the only copy of that app's own settings.
boost::asio::awaitable<strell_core::Result<void>> run_uninstall(command::Uninstall uninstall,
                                                                std::filesystem::path root, console::Console console,
                                                                strell_core::runtime::BlockingPool& blocking,
                                                                PresenceSettings settings);

}  // namespace tarnwick::main
