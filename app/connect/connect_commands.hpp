#pragma once
// The runner's arms for the coding-tool connections: `connect --list`,
// `connect TOOL`, `disconnect TOOL` and `disconnect --all`, and the notice
// the agent gets after each change. The file work belongs to the connect
// library (core/connect): these arms check the options, ask the agent what
// serves, run the change on the blocking pool and print what came of it.
//
// Every arm but the listing tells the agent afterwards that the connections
// changed, whatever its result, and hands it the app-change records this
// process queued.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/console/console.hpp"
#include "core/connect/tool_info.hpp"
#include "core/daemon/ipc/agent_calls.hpp"
#include "core/base/error.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace tarnwick::connect {

using AgentCallSettings = strell_core::daemon::agent_calls::AgentCallSettings;

// `connect TOOL`'s values; `tool` is one of the three ids.
struct ConnectRequest {
    std::string tool;
    std::optional<std::string> model;
    std::optional<std::uint32_t> context;
    std::optional<std::filesystem::path> project;  // as typed
    bool print = false;
};

// An option on the command line and whether it was given.
using GivenOption = std::pair<std::string_view, bool>;

// "{id} takes no {names}" for the given options (of --model, --context,
// --project, --print) the tool doesn't take, joined by ", "; other names
// pass.
strell_core::Result<void> reject_unsupported_options(const strell_core::connect::ToolInfo& tool,
                                                     std::span<const GivenOption> given);

// `connect --list`: waiting changes, kept files, apps waiting for a model
// and the connected apps' rows, or the line saying none is connected.
boost::asio::awaitable<strell_core::Result<void>> print_connection_listing(std::filesystem::path root,
                                                                           console::Console console,
                                                                           strell_core::runtime::BlockingPool& blocking,
                                                                           AgentCallSettings agent);

// `connect TOOL`, then the notice to the agent.
boost::asio::awaitable<strell_core::Result<void>> run_connect(ConnectRequest request, std::filesystem::path root,
                                                              console::Console console,
                                                              strell_core::runtime::BlockingPool& blocking,
                                                              AgentCallSettings agent);

// `disconnect TOOL [--project P]` (`tool` set) or `disconnect --all`, then the
// notice to the agent.
boost::asio::awaitable<strell_core::Result<void>> run_disconnect(std::optional<std::string> tool,
                                                                 std::optional<std::filesystem::path> project,
                                                                 std::filesystem::path root, console::Console console,
                                                                 strell_core::runtime::BlockingPool& blocking,
                                                                 AgentCallSettings agent);

// Sends ConnectChanged, then this process's queued app-change records of the
// root's connect folder as AppChanges; every answer and failure is ignored.
boost::asio::awaitable<void> notify_agent_connect_changed(std::filesystem::path root, AgentCallSettings agent);

}  // namespace tarnwick::connect
