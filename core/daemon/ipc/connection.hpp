#pragma once
// The agent's side of one control-pipe connection: reads request lines,
// answers Status itself from the latest published status, hands every other
// request to the main loop over the request channel, waits where a request's
// effect must show before it is confirmed, and writes one reply line per
// request line. It never changes agent state itself.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/daemon/api/requests.hpp"
#include "core/daemon/api/status_cell.hpp"
#include "core/daemon/ipc/messages.hpp"
#include "core/platform/local_socket.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/state/model_settings.hpp"

namespace strell_core::daemon::ipc {

struct ConnectionSettings {
    // A request line longer than this (line feed not counted) ends the
    // connection without a reply.
    std::size_t max_request_line = 1024 * 1024;
    // Each request line must arrive whole within this; a client that goes
    // quiet mid-line, or stays connected without asking, is dropped.
    std::chrono::milliseconds request_read_limit{30'000};
    // How long a serving or settings change may take to show in the status.
    std::chrono::milliseconds change_confirm_limit{5'000};
    // How long a removal may take to be answered.
    std::chrono::milliseconds removal_confirm_limit{60'000};
    // How long an update check, or an update's staging (its download and
    // proof included), may take to be answered.
    std::chrono::milliseconds update_answer_limit{600'000};
    // After the stop, how long a request being answered may still take to
    // get its answer (one the main loop gave just before it ended among
    // them) before it gets "channel closed" instead.
    std::chrono::milliseconds answer_grace{500};
};

inline constexpr std::string_view kChannelClosed = "channel closed";
inline constexpr std::string_view kServingNotConfirmed =
    "Strell didn't confirm the change; its log (agent.log) says why";
inline constexpr std::string_view kSettingsNotConfirmed =
    "Strell didn't confirm the new settings; its log (agent.log) says why";
inline constexpr std::string_view kRemovalNotConfirmed =
    "Strell didn't confirm the removal; its log (agent.log) says why";
// The update went on past update_answer_limit, or its answer was dropped.
inline constexpr std::string_view kUpdateNotAnswered =
    "Strell said nothing more about the update; `tarnwick status` and its log (agent.log) say how it went";
inline constexpr std::string_view kNotDownloaded = "the model isn't downloaded yet, so it can't serve";
inline constexpr std::string_view kFileMissing =
    "the model's file is missing from this computer, so it can't serve; remove it and download it again";

// Serves one client until the stream ends, a read fails (invalid UTF-8 and
// an over-long or overdue line included), a write fails or `stop` comes. A
// request still unanswered `answer_grace` after `stop` gets "channel
// closed". Reports nothing.
boost::asio::awaitable<void> serve_pipe_connection(platform::LocalStream stream, StatusWatch status,
                                                   RequestSender requests, ConnectionSettings settings,
                                                   runtime::CancellationToken stop);

// Ok once the request is queued for the main loop (waiting while the channel
// is full); Err "channel closed" when the main loop no longer receives.
boost::asio::awaitable<Reply> send_to_daemon(RequestSender requests, LocalRequest request);

// True once a published status shows the model `pipeline_id` with `serving`
// equal to `serve`: the status held now first, then each newly published one,
// until `limit` has passed.
boost::asio::awaitable<bool> await_serving_change(StatusWatch status, std::string pipeline_id, bool serve,
                                                  std::chrono::milliseconds limit);

// True once a published status shows the model's settings equal to `settings`.
boost::asio::awaitable<bool> await_settings_change(StatusWatch status, std::string pipeline_id,
                                                   state::ModelSettings settings, std::chrono::milliseconds limit);

// None when the main loop answers that the model is gone; its sentence when
// the removal failed; kRemovalNotConfirmed when no answer comes within
// `limit` or the main loop drops the slot unanswered.
boost::asio::awaitable<std::optional<std::string>> await_removal(runtime::OneShotReceiver<RemovalAnswer> answer,
                                                                 std::chrono::milliseconds limit);

// Why the model can't serve, judged from the first model view with this id:
// none when there is no such view or its file is in place.
std::optional<std::string> serve_refusal_reason(const status::StatusSnapshot& snapshot,
                                                std::string_view pipeline_id);

}  // namespace strell_core::daemon::ipc
