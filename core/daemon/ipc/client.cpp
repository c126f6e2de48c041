/*
 * Carries one request to the agent and one reply back over a connection made for that call alone.
 * Failures keep their kind, Io for the exchange and Json for a reply that doesn't parse, because
 * callers such as refuse_second_agent decide from it whether an agent is there.
 */
#include "core/daemon/ipc/client.hpp"

#include "core/daemon/ipc/lines.hpp"
#include "core/base/text.hpp"

namespace strell_core::daemon::ipc {

platform::LocalSocketPath control_pipe_path() { return platform::local_socket_path(kPipeName); }

boost::asio::awaitable<Result<Reply>> ipc_call(Request request, platform::LocalSocketPath path) {
    auto stream = co_await platform::connect_local_socket(path);
    if (!stream) co_return unexpected(std::move(stream).error());

    std::string out;
    out.reserve(128);
    write_ipc_request(request, out);
    // The line break ends the request, as messages travel one to a line.
    out += '\n';
    const std::error_code written = co_await stream->write_all(out);
    if (written) co_return unexpected(CoreError::io(written));

    LineReader reader(*stream, kMaxReplyLine);
    LineRead got = co_await reader.next();
    // One reply is all a call takes, so the connection is closed before the reply is judged,
    // whatever the outcome.
    stream->close();
    switch (got.kind) {
        case LineRead::Kind::failed: co_return unexpected(CoreError::io(got.error));
        case LineRead::Kind::too_long:
            co_return unexpected(CoreError::io(std::make_error_code(std::errc::message_size)));
        case LineRead::Kind::end:
            // Nothing came before the agent went (killed, or its stop came
            // first): a broken exchange, not a reply that doesn't read.
            if (got.text.empty())
                co_return unexpected(CoreError::io(std::make_error_code(std::errc::connection_reset)));
            // Text that came without its closing line break is still tried as a reply.
            break;
        case LineRead::Kind::line: break;
    }
    if (!text::is_valid_utf8(got.text))
        co_return unexpected(CoreError::io(std::make_error_code(std::errc::illegal_byte_sequence)));
    auto reply = read_ipc_reply(got.text);
    if (!reply) co_return unexpected(CoreError::json(reply.error()));
    co_return std::move(*reply);
}

// Matches the connection_reset that ipc_call makes up for an empty reply, as well as resets the
// system reports.
bool is_closing_connection_error(const CoreError& error) {
    if (error.kind() != CoreError::Kind::Io) return false;
    const std::error_code& ec = error.io_code();
    return ec == std::errc::connection_reset || ec == std::errc::connection_aborted || ec == std::errc::broken_pipe;
}

// Blocks the calling thread; a failed exchange counts as no answer.
bool agent_answers_ping(const platform::LocalSocketPath& path, std::chrono::milliseconds limit) {
    std::string line;
    write_ipc_request(request::Ping{}, line);
    auto answered = platform::exchange_line_blocking(path, line, limit);
    if (!answered) return false;
    // A reply that doesn't read still came from the agent.
    auto reply = read_ipc_reply(*answered);
    return !reply || loop_answered(*reply);
}

}  // namespace strell_core::daemon::ipc
