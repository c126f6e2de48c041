// The preferences page's commands on the coding tools: connect one (or move
// it to another model), disconnect it, drop a change that waits until it
// closes, and let the connect prompt offer it again. The edits, the journal
// and connect.lock belong to the connect library; these commands choose the
// tool, hand the file work to the blocking pool (a held connect.lock, a
// command-line connect for one, must not stall the runtime's threads), log,
// and tell the agent the connections changed.
//
// Log calls stay in plain functions: g++ 12 can compile one with formatted
// temporaries in a coroutine into a trap.

#include <string>

#include "app/ui/commands/bodies.hpp"
#include "app/ui/commands/pool_job.hpp"
#include "core/connect/change.hpp"
#include "core/connect/invitations.hpp"
#include "core/connect/pending.hpp"
#include "core/daemon/status/offered_tools_models.hpp"
#include "core/json/write.hpp"
#include "core/log/log.hpp"
#include "core/settings/paths.hpp"
#include "core/state/desired.hpp"

namespace tarnwick::ui::commands {

namespace asio = boost::asio;
namespace sc = strell_core;
namespace cn = sc::connect;
namespace local = sc::daemon::local;

namespace {

std::string unknown_app(std::string_view tool) { return "unknown app " + std::string(tool); }

std::string outcome_json(const cn::ConnectOutcome& outcome) {
    sc::json::Writer w;
    w.begin_object();
    w.key("info");
    w.begin_array();
    for (const auto& line : outcome.info) w.string(line);
    w.end_array();
    w.key("notes");
    w.begin_array();
    for (const auto& line : outcome.notes) w.string(line);
    w.end_array();
    w.end_object();
    return w.take();
}

using Answer = sc::Expected<std::string, std::string>;

// "null" for a step that answers nothing, or its error's text.
template <class T>
Answer null_or_error(const sc::Result<T>& step) {
    if (!step) return sc::unexpected(step.error().to_string());
    return std::string("null");
}

Answer logged_connect(const std::string& tool, Answer answer) {
    if (answer) LOG_INFO(kCommandsTarget, "app connected", {"app", tool});
    else LOG_WARN(kCommandsTarget, "app not connected", {"app", tool}, {"error", answer.error()});
    return answer;
}

Answer logged_disconnect(const std::string& tool, Answer answer) {
    if (answer) LOG_INFO(kCommandsTarget, "app disconnected", {"app", tool});
    else LOG_WARN(kCommandsTarget, "app not disconnected", {"app", tool}, {"error", answer.error()});
    return answer;
}

void log_cancelled(const std::string& tool) { LOG_INFO(kCommandsTarget, "waiting change cancelled", {"app", tool}); }

// The connect itself, on the blocking pool.
Answer connect_work(const std::filesystem::path& root, const sc::daemon::status::StatusSnapshot& snapshot,
                    const std::string& tool, const std::optional<std::string>& model) {
    cn::ServingNow serving;
    serving.base_url = "http://127.0.0.1:" + std::to_string(snapshot.serve_port);
    // Without a desired state nothing is offered, and the tool's connect says so.
    if (auto desired = sc::state::read_desired_state(root)) {
        const auto offered = sc::daemon::status::offered_models_for_tool(snapshot, *desired);
        serving.models = cn::serving_models_from_offered(offered);
    }
    cn::ConnectOptions options;
    options.model = model;
    auto outcome = cn::connect_from_desktop(sc::paths::connect_state_dir(root), tool, serving, options);
    if (!outcome) return sc::unexpected(outcome.error().to_string());
    return outcome_json(*outcome);
}

Answer disconnect_work(const std::filesystem::path& root, const cn::ToolIntegration& tool) {
    auto outcome = cn::disconnect_from_desktop(tool, sc::paths::connect_state_dir(root));
    if (!outcome) return sc::unexpected(outcome.error().to_string());
    return outcome_json(*outcome);
}

// Offers the agent the notice without waiting: dropped when the channel has
// no place at once, or is closed.
void offer_connect_changed(App& app) { (void)app.ui().channels.commands.try_send(sc::daemon::LocalRequest(local::ConnectChanged{})); }

}  // namespace

asio::awaitable<CommandResult> run(CommandContext ctx, calls::ConnectTool call) {
    App& app = *ctx.app;
    const auto snapshot = app.ui().channels.status.snapshot();
    auto job = [root = app.ui().root, snapshot, tool = call.tool, model = call.model] {
        return connect_work(root, *snapshot, tool, model);
    };
    const ChangesUnderWay::Hold under_way(app.ui().changes, cn::desktop_tool(call.tool));
    auto ran = co_await run_pool_job(app.blocking(), job);
    Answer answer = ran ? std::move(*ran) : Answer(sc::unexpected(std::move(ran.error())));
    answer = logged_connect(call.tool, std::move(answer));
    // After a failure too: whatever the change left behind, the agent looks again.
    sc::daemon::LocalRequest notice = local::ConnectChanged{};
    (void)co_await send_to_agent(app.ui().channels.commands, std::move(notice));
    co_return answer;
}

asio::awaitable<CommandResult> run(CommandContext ctx, calls::DisconnectTool call) {
    App& app = *ctx.app;
    const cn::ToolIntegration* tool = cn::desktop_tool(call.tool);
    if (!tool) co_return sc::unexpected(unknown_app(call.tool));
    auto job = [root = app.ui().root, tool] { return disconnect_work(root, *tool); };
    const ChangesUnderWay::Hold under_way(app.ui().changes, tool);
    auto ran = co_await run_pool_job(app.blocking(), job);
    Answer answer = ran ? std::move(*ran) : Answer(sc::unexpected(std::move(ran.error())));
    answer = logged_disconnect(call.tool, std::move(answer));
    offer_connect_changed(app);
    co_return answer;
}

asio::awaitable<CommandResult> run(CommandContext ctx, calls::CancelPendingTool call) {
    App& app = *ctx.app;
    auto job = [dir = sc::paths::connect_state_dir(app.ui().root), tool = call.tool] {
        return null_or_error(cn::cancel_waiting_change(dir, tool));
    };
    const ChangesUnderWay::Hold under_way(app.ui().changes, cn::desktop_tool(call.tool));
    auto ran = co_await run_pool_job(app.blocking(), job);
    if (!ran) co_return sc::unexpected(std::move(ran.error()));
    if (!*ran) co_return std::move(*ran);
    log_cancelled(call.tool);
    offer_connect_changed(app);
    co_return std::move(*ran);
}

asio::awaitable<CommandResult> run(CommandContext ctx, calls::InvitationsOn call) {
    App& app = *ctx.app;
    auto job = [dir = sc::paths::connect_state_dir(app.ui().root), tool = call.tool] {
        return null_or_error(cn::forget_invitation(dir, tool));
    };
    auto ran = co_await run_pool_job(app.blocking(), job);
    if (!ran) co_return sc::unexpected(std::move(ran.error()));
    co_return std::move(*ran);
}

}  // namespace tarnwick::ui::commands
