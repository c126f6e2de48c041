// The commands whose bodies other parts of the desktop shell bring: until a
// body is written, the page learns that its command isn't there. A body that
// lands moves out of this file into its own.

#include "app/ui/commands/bodies.hpp"

namespace tarnwick::ui::commands {

namespace {

// The answer behind the stubs below: a failure, never a JSON result, made from the call's type
// alone. No field of the call is read, so two calls of one command with different arguments get
// the same text. `C` has to be something `PageCall` can hold, since the call is wrapped in that
// variant to be named.
template <class C>
CommandResult not_built(const C& call) {
    // Naming the call through the variant spares each stub from spelling out its own command name.
    // The wrapped copy is a temporary that lasts to the end of this expression, and
    // `command_not_found` builds a new string, so the failure refers to nothing that is gone. A
    // `BubbleFit` call, for one, gives "Command bubble_fit not found".
    return strell_core::unexpected(command_not_found(page_command_name(PageCall(call))));
}

}  // namespace

// The overloads differ only in the call type, which is how `run_one` selects one. `co_return`
// makes each a coroutine with the same shape as a written body, so the dispatcher needs no special
// case for a stub. The call is taken by value and so lives in the coroutine's own frame. The
// context is unnamed because a stub touches neither the app nor the agent's channel.
boost::asio::awaitable<CommandResult> run(CommandContext, calls::Tools call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::Catalog call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::SetServing call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::SetModelSettings call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::RemoveModel call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::CancelDownload call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::ModelContextChoices call) { co_return not_built(call); }
// By the time a stub like this one runs, the name was recognised and the arguments decoded, so
// malformed arguments get the decoder's failure instead of this one. The dispatcher has already
// returned `Handled`, and the page hears the failure through the answer slot, as it would a
// refusal from a written body.
boost::asio::awaitable<CommandResult> run(CommandContext, calls::ConnectTool call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::DisconnectTool call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::CancelPendingTool call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::InvitationsOn call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::RequestDeploy call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::SetupBegin call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::SetupWait call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::SetupOpened call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::SetupPathSelected call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::SetupLeft call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::FinishSetup call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::OpenPreferences call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::OpenSetup call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::OpenWorkspace call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::OpenControl call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::OpenControlRouting call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::OpenVerification call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::OpenLogs call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::GetTheme call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::SetTheme call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::SetRunAtLogin call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::RunAtLogin call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::QuitApp call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::ApplyUpdate call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::UninstallDevice call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::SaveDiagnostics call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::PromptView call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::PromptConnect call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::PromptSave call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::PromptBack call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::PromptCheck call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::PromptRestart call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::PromptNotNow call) { co_return not_built(call); }
boost::asio::awaitable<CommandResult> run(CommandContext, calls::PromptClose call) { co_return not_built(call); }

// A plain function, not a coroutine: `dispatch_page_command` passes its result to the slot in the
// same call, with no task to resume it later. A body here therefore can't wait for anything.
// References are enough, as the caller keeps the context and the call until this returns.
CommandResult run_now(const CommandContext&, const calls::BubbleFit& call) { return not_built(call); }

}  // namespace tarnwick::ui::commands
