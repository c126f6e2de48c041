#pragma once
// The body of every page command, one overload per call: each runs as a task
// with the call's decoded arguments and answers its result or failure. The
// dispatch visits every kind of call, so a command without a body does not
// build.

#include <boost/asio/awaitable.hpp>

#include "app/ui/commands/dispatch.hpp"
#include "app/ui/commands/page_call.hpp"

namespace tarnwick::ui::commands {

#define STRELL_PAGE_BODY(Type) boost::asio::awaitable<CommandResult> run(CommandContext ctx, calls::Type call);
STRELL_PAGE_BODY(Status)
STRELL_PAGE_BODY(Tools)
STRELL_PAGE_BODY(Catalog)
STRELL_PAGE_BODY(SetServing)
STRELL_PAGE_BODY(SetModelSettings)
STRELL_PAGE_BODY(RemoveModel)
STRELL_PAGE_BODY(CancelDownload)
STRELL_PAGE_BODY(ModelContextChoices)
STRELL_PAGE_BODY(ConnectTool)
STRELL_PAGE_BODY(DisconnectTool)
STRELL_PAGE_BODY(CancelPendingTool)
STRELL_PAGE_BODY(InvitationsOn)
STRELL_PAGE_BODY(RequestDeploy)
STRELL_PAGE_BODY(SetupBegin)
STRELL_PAGE_BODY(SetupWait)
STRELL_PAGE_BODY(SetupCancel)
STRELL_PAGE_BODY(SetupOpened)
STRELL_PAGE_BODY(SetupPathSelected)
STRELL_PAGE_BODY(SetupLeft)
STRELL_PAGE_BODY(FinishSetup)
STRELL_PAGE_BODY(OpenPreferences)
STRELL_PAGE_BODY(OpenSetup)
STRELL_PAGE_BODY(OpenWorkspace)
STRELL_PAGE_BODY(OpenControl)
STRELL_PAGE_BODY(OpenControlRouting)
STRELL_PAGE_BODY(OpenVerification)
STRELL_PAGE_BODY(OpenLogs)
STRELL_PAGE_BODY(GetTheme)
STRELL_PAGE_BODY(SetTheme)
STRELL_PAGE_BODY(SetRunAtLogin)
STRELL_PAGE_BODY(RunAtLogin)
STRELL_PAGE_BODY(QuitApp)
STRELL_PAGE_BODY(ApplyUpdate)
STRELL_PAGE_BODY(UninstallDevice)
STRELL_PAGE_BODY(SaveDiagnostics)
STRELL_PAGE_BODY(PromptView)
STRELL_PAGE_BODY(PromptConnect)
STRELL_PAGE_BODY(PromptSave)
STRELL_PAGE_BODY(PromptBack)
STRELL_PAGE_BODY(PromptCheck)
STRELL_PAGE_BODY(PromptRestart)
STRELL_PAGE_BODY(PromptNotNow)
STRELL_PAGE_BODY(PromptClose)
#undef STRELL_PAGE_BODY

// bubble_fit sizes its own window, at once on the window thread: it must not wait.
CommandResult run_now(const CommandContext& ctx, const calls::BubbleFit& call);

}  // namespace tarnwick::ui::commands
