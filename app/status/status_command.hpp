#pragma once
// `tarnwick status`: the running agent's status, else the last one it left in
// state/status.json, as the text report, as JSON (`--json`), or written into
// a diagnostics file (`--diagnostics PATH`, which wins over `--json`).
//
// Not reaching the agent is no failure: the command falls back to the file,
// and with no file either says the agent isn't running. A status read back
// from the file never shows a live link to Control.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "app/console/console.hpp"
#include "core/daemon/ipc/agent_calls.hpp"
#include "core/base/error.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace tarnwick::status {

struct StatusOptions {
    bool json = false;
    std::optional<std::filesystem::path> diagnostics;  // the file's path as the user typed it
};

// The health condition of an agent that holds the pipe but doesn't answer.
std::string not_answering_condition(std::uint32_t pid);

// With no agent answering and no supervisor to start it again, an update on
// trial whose start failed may be what keeps it from running: the note
// naming the way back ("note: ..."), or none when no trial has failed so.
// Blocking.
std::optional<std::string> unconfirmed_update_note(const std::filesystem::path& root);

// Reads the status file, its age and the logs on `blocking`, which must
// outlive the call. With no agent answering, the note above goes to
// standard error.
boost::asio::awaitable<strell_core::Result<void>> run_status(
    std::filesystem::path root, StatusOptions options, console::Console console,
    strell_core::runtime::BlockingPool& blocking, strell_core::daemon::agent_calls::AgentCallSettings agent);

}  // namespace tarnwick::status
