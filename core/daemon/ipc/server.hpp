#pragma once
// The agent's side of the control pipe: claiming the pipe at start, and the
// accept loop that gives every client a connection task of its own.
//
// An agent start claims the pipe before it signs in anywhere:
//
//   auto pipe = co_await ipc::claim_control_pipe();
//   if (!pipe) return pipe.error();  // another agent runs, or the pipe can't be made
//   // keep pipe->instance alive for the whole run
//   runtime::spawn(ex, "control pipe server",
//                  ipc::run_control_pipe(std::move(pipe->listener), env.status, env.requests, {}, stop));

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>

#include "core/daemon/api/requests.hpp"
#include "core/daemon/api/status_cell.hpp"
#include "core/daemon/ipc/client.hpp"
#include "core/daemon/ipc/connection.hpp"
#include "core/base/error.hpp"
#include "core/platform/local_socket.hpp"
#include "core/runtime/cancellation.hpp"

namespace strell_core::daemon::ipc {

struct PipeSettings {
    ConnectionSettings connection;
    // While another process holds the pipe (an agent still closing), the
    // claim is tried again after this pause, at most this many more times.
    std::chrono::milliseconds claim_retry_pause{500};
    unsigned claim_retries = 60;
    // After the process ran out of descriptors or memory accepting a client.
    std::chrono::milliseconds accept_pause{100};
    // At the stop, how long the server waits for its connections to write
    // the replies under way and end.
    std::chrono::milliseconds close_limit{2'000};
};

// The refusal of a second agent: only one may run on a computer, since each
// signs in to Control as this device.
CoreError already_running_error();

// What an agent start holds of the pipe.
struct ControlPipe {
    // Held for the whole agent run: while it is held no other agent can start.
    platform::InstanceLock instance;
    platform::LocalListener listener;
};

// Takes the pipe's instance lock, trying again while another process holds it,
// then binds the socket. The error is already_running_error() when another
// process still holds the lock after every retry. A lock that can't be taken
// or a socket that can't be made ("control socket failed" is logged) fails
// too: an agent without its single-instance guard or its pipe must not run.
boost::asio::awaitable<Result<ControlPipe>> claim_control_pipe(PipeSettings settings = {},
                                                               platform::LocalSocketPath path = control_pipe_path());

// The accept loop. Each client of this user gets serve_pipe_connection as a
// task of its own, with copies of the status cell and the request sender,
// which ends with `stop` too. Runs until `stop` (success), and then until its
// connections have written the replies under way and ended (at most
// `close_limit`), or until the listener itself fails, which logs "control
// socket failed" and is the error; the socket file goes with the listener.
boost::asio::awaitable<Result<void>> run_control_pipe(platform::LocalListener listener, StatusWatch status,
                                                      RequestSender requests, PipeSettings settings,
                                                      runtime::CancellationToken stop);

}  // namespace strell_core::daemon::ipc
