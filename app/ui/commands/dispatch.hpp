#pragma once
// The program's side of the command bridge for its own page commands: the
// name is recognised, the arguments decoded, and the command's body run as a
// task of its own on the runtime (`bubble_fit` alone at once, on the window
// thread); the answer goes back through the call's slot. Also the one send
// on the agent's request channel that the commands share.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "app/ui/commands/page_call.hpp"
#include "app/ui/ui.hpp"
#include "core/daemon/api/requests.hpp"
#include "core/json/node.hpp"
#include "core/base/result.hpp"

namespace tarnwick::ui::commands {

inline constexpr std::string_view kCommandsTarget = "tarnwick::ui::commands";
inline constexpr std::string_view kChannelClosed = "channel closed";

// What a command gives the page: its result as compact JSON ("null" for
// none), or the failure's text, passed on unchanged.
using CommandResult = strell_core::Expected<std::string, std::string>;

// Takes the answer once, from whichever thread the command ends on.
using AnswerSlot = std::function<void(CommandResult)>;

// What a command's body is given besides its arguments.
struct CommandContext {
    App* app = nullptr;  // outlives every command of the run
    std::string window;  // the calling window's label
};

enum class Dispatched { Handled, NotHandled };

// A call that passed the permission check. Not handled (and `answer` never
// called) when the name is none of the program's commands.
Dispatched dispatch_page_command(App& app, std::string window, std::string_view name,
                                 const strell_core::json::Node& args, AnswerSlot answer);

// "Command {} not found".
std::string command_not_found(std::string_view name);

// Puts `request` on the agent's request channel, waiting without a limit for
// one of its places; "channel closed" once the agent has stopped.
boost::asio::awaitable<strell_core::Expected<void, std::string>> send_to_agent(
    strell_core::daemon::RequestSender commands, strell_core::daemon::LocalRequest request);

}  // namespace tarnwick::ui::commands
