#include "core/daemon/agent_loop.hpp"

#include <boost/json/value.hpp>

#include "core/daemon/loop_helpers.hpp"
#include "core/log/log.hpp"
#include "core/transport/identity_template.hpp"

namespace strell_core::daemon::agent_loop {

namespace {

// Publishes a command's result; a failure is dropped.
asio::awaitable<void> answer_command(Loop& loop, std::string id, std::string_view status, std::string output) {
    transport::CommandResult result{std::string(status), std::move(output)};
    (void)co_await transport::publish_command_result(control_transport(loop), std::move(id), std::move(result));
}

constexpr std::string_view kInvalidCommandOutput = "Invalid command payload";

}  // namespace

// Carries out one command; an accepted agent configuration that changed the
// session's settings opens the session again. After an agent configuration
// the routing event goes out for a policy version not reported before.
asio::awaitable<void> carry_out(Loop& loop, std::optional<std::string> id, state::CommandPayload payload) {
    const CommandContext context = command_context(loop);
    CommandState lent = command_state(loop);
    const bool config = payload.type == state::CommandType::UpdateAgentConfig;
    const auto began = std::chrono::steady_clock::now();
    auto handling = handle_command(std::move(id), std::move(payload), lent, context);
    const bool reconnect = co_await std::move(handling);
    if (config) {
        AnalyticsScope scope = analytics_scope(loop);
        const ReadinessInputs inputs = readiness_inputs(loop, false);
        note_routing_applied(scope, std::chrono::steady_clock::now() - began, inputs);
    }
    if (reconnect) {
        LOG_INFO(kDaemonTarget, "agent configuration changed the control session; reconnecting");
        co_await reopen_control(loop);
    }
}

// Carries out a command the loop made for a local requester, who is
// answered instead of Control.
asio::awaitable<void> carry_out_for(Loop& loop, std::string id, state::CommandPayload payload, LocalWaiter waiter) {
    loop.waiters.insert_or_assign(id, std::move(waiter));
    auto carrying = carry_out(loop, std::move(id), std::move(payload));
    co_await std::move(carrying);
}

namespace {

asio::awaitable<void> handle_command_event(Loop& loop, loop_event::CommandReceived& event) {
    if (!event.command) {
        const std::string prefix = event.closed ? "zenoh: " : "json: ";
        LOG_WARN(kDaemonTarget, "command stream error", {"error", prefix + event.command.error()});
        // A closed subscription yields nothing more: the source goes quiet
        // until a new control session brings a new subscription.
        if (event.closed) loop.sources.set_commands(std::nullopt);
        rebuild_status(loop);
        co_return;
    }
    boost::json::value& doc = *event.command;
    if (loop.ctx.session) transport::templated_command(doc, transport::identity_values(loop.ctx.session->identity));
    state::ParsedCommand parsed = state::parse_command(doc);
    if (!parsed.payload) {
        const boost::json::object* obj = doc.if_object();
        std::string kind = "-";
        if (obj)
            if (const auto* t = obj->if_contains("type"); t && t->is_string()) kind = std::string(t->as_string());
        const boost::json::value* config = obj ? obj->if_contains("config") : nullptr;
        const std::string error = parsed.payload.error().to_string();
        const std::string cid = parsed.id ? *parsed.id : std::string("-");
        const std::string fields = join_json_strings(std::optional<boost::json::value>(doc));
        // config_fields only when the document has a `config` member.
        if (config)
            LOG_WARN(kDaemonTarget, "invalid command", {"error", error}, {"cid", cid}, {"kind", kind}, {"fields", fields},
                     {"config_fields", join_json_strings(std::optional<boost::json::value>(*config))});
        else
            LOG_WARN(kDaemonTarget, "invalid command", {"error", error}, {"cid", cid}, {"kind", kind}, {"fields", fields});
        if (parsed.id) {
            std::string output(kInvalidCommandOutput);
            co_await answer_command(loop, *parsed.id, transport::kCommandFailed, std::move(output));
        }
        rebuild_status(loop);
        co_return;
    }
    auto carrying = carry_out(loop, std::move(parsed.id), std::move(*parsed.payload));
    co_await std::move(carrying);
    rebuild_status(loop);
}

}  // namespace

asio::awaitable<bool> on_event(Loop& loop, loop_event::CommandReceived& e) {
    co_await handle_command_event(loop, e);
    co_return true;
}

}  // namespace strell_core::daemon::agent_loop
