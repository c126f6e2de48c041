#pragma once
// The client side of the control pipe: one request to the running agent, one
// reply back, on a connection of its own.

#include <boost/asio/awaitable.hpp>

#include <chrono>

#include <cstddef>
#include <string_view>

#include "core/daemon/ipc/messages.hpp"
#include "core/base/error.hpp"
#include "core/platform/app_identity.hpp"
#include "core/platform/local_socket.hpp"

namespace strell_core::daemon::ipc {

// The application identifier, which names the pipe.
inline constexpr std::string_view kPipeName = platform::kAppId;

// Where the agent's pipe is, from this process's environment.
platform::LocalSocketPath control_pipe_path();

// A reply line longer than this is refused (a Status reply carries the whole
// snapshot, which stays far below it).
inline constexpr std::size_t kMaxReplyLine = 64 * 1024 * 1024;

// Sends `request` and reads the agent's reply. No time limit of its own: the
// caller bounds it, and dropping the call closes its connection. Errors:
//   io    no agent (no_such_file_or_directory, or connection_refused for a
//         socket left by an agent that died), the exchange broke, or a reply
//         line that is not UTF-8 (illegal_byte_sequence);
//   json  a reply line that is not a Reply; a connection closed without an
//         answer reads as the empty line ("EOF while parsing a value").
boost::asio::awaitable<Result<Reply>> ipc_call(Request request, platform::LocalSocketPath path = control_pipe_path());

// One Ping, blocking the calling thread for at most `limit`: true when the
// agent's main loop answered it (any reply line counts, an older agent's
// refusal of a request it doesn't know included). For the supervisor, which
// runs no runtime.
bool agent_answers_ping(const platform::LocalSocketPath& path, std::chrono::milliseconds limit);

// True for the errors of an agent that closed the connection in the middle of
// the exchange: connection reset or aborted, broken pipe. (A stream that just
// ends before the reply is the json error of an empty line instead.)
bool is_closing_connection_error(const CoreError& error);

}  // namespace strell_core::daemon::ipc
