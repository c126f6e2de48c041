// The commands that change what a model on this device does: start or stop
// serving it, replace its settings, remove it, stop its download. Each hands
// its request to the agent and then, except the cancel, waits a bounded time
// for the agent to confirm it; a request that was delivered stays delivered.
// Requests are built before the co_await that sends them: g++ 12 destroys a
// braced temporary inside a co_await expression twice.

#include <cctype>

#include "app/ui/commands/bodies.hpp"
#include "app/ui/status_pump.hpp"
#include "app/ui/toolkit.hpp"
#include "core/daemon/ipc/connection.hpp"
#include "core/daemon/status/snapshot.hpp"
#include "core/runtime/oneshot.hpp"

namespace tarnwick::ui::commands {

namespace asio = boost::asio;
namespace sc = strell_core;
namespace local = sc::daemon::local;

namespace {

constexpr std::string_view kNullAnswer = "null";
constexpr std::string_view kServingUnconfirmed = "Strell didn't confirm the change. Its log says why.";
constexpr std::string_view kSettingsUnconfirmed = "Not saved: Strell didn't confirm the new settings. Its log says why.";

// The agent's reason as the page shows it: a sentence of its own.
std::string as_sentence(std::string reason) {
    if (!reason.empty()) reason[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(reason[0])));
    reason += '.';
    return reason;
}

// Every open page gets the latest status at once, without waiting for the
// pump's next turn.
void emit_status(App& app) {
    std::string json;
    sc::daemon::status::write_status_snapshot(*app.ui().channels.status.snapshot(), json);
    run_on_main(app, [script = event_script(kStatusEvent, json)](App& a) {
        for (const auto& label : a.toolkit().window_labels()) a.toolkit().run_script(label, script);
    });
}

}  // namespace

asio::awaitable<CommandResult> run(CommandContext ctx, calls::SetServing call) {
    App& app = *ctx.app;
    if (call.serve) {
        auto refusal = sc::daemon::ipc::serve_refusal_reason(*app.ui().channels.status.snapshot(), call.pipeline_id);
        if (refusal) co_return sc::unexpected(as_sentence(std::move(*refusal)));
    }
    sc::daemon::LocalRequest request = local::SetServing{call.serve, call.pipeline_id, std::nullopt};
    auto sent = co_await send_to_agent(app.ui().channels.commands, std::move(request));
    if (!sent) co_return sc::unexpected(std::move(sent.error()));
    const bool shown = co_await sc::daemon::ipc::await_serving_change(
        app.ui().channels.status, call.pipeline_id, call.serve, app.settings().commands.change_confirm_limit);
    emit_status(app);
    if (!shown) co_return sc::unexpected(std::string(kServingUnconfirmed));
    co_return std::string(kNullAnswer);
}

asio::awaitable<CommandResult> run(CommandContext ctx, calls::SetModelSettings call) {
    App& app = *ctx.app;
    sc::daemon::LocalRequest request = local::SetModelSettings{call.settings, call.pipeline_id, std::nullopt};
    auto sent = co_await send_to_agent(app.ui().channels.commands, std::move(request));
    if (!sent) co_return sc::unexpected(std::move(sent.error()));
    const bool shown = co_await sc::daemon::ipc::await_settings_change(
        app.ui().channels.status, call.pipeline_id, call.settings, app.settings().commands.change_confirm_limit);
    if (!shown) co_return sc::unexpected(std::string(kSettingsUnconfirmed));
    co_return std::string(kNullAnswer);
}

asio::awaitable<CommandResult> run(CommandContext ctx, calls::RemoveModel call) {
    App& app = *ctx.app;
    auto slot = sc::runtime::oneshot<sc::daemon::RemovalAnswer>();
    sc::daemon::LocalRequest request = local::RemoveModel{std::move(slot.first), call.pipeline_id};
    auto sent = co_await send_to_agent(app.ui().channels.commands, std::move(request));
    if (!sent) co_return sc::unexpected(std::move(sent.error()));
    auto failure = co_await sc::daemon::ipc::await_removal(std::move(slot.second),
                                                           app.settings().commands.removal_confirm_limit);
    if (failure) co_return sc::unexpected(std::move(*failure));
    co_return std::string(kNullAnswer);
}

asio::awaitable<CommandResult> run(CommandContext ctx, calls::CancelDownload call) {
    sc::daemon::LocalRequest request = local::CancelDeploy{call.pipeline_id};
    auto sent = co_await send_to_agent(ctx.app->ui().channels.commands, std::move(request));
    if (!sent) co_return sc::unexpected(std::move(sent.error()));
    co_return std::string(kNullAnswer);
}

}  // namespace tarnwick::ui::commands
