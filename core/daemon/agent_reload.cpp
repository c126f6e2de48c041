#include "core/daemon/agent_loop.hpp"

#include "core/daemon/deploy/agent_config.hpp"
#include "core/daemon/status/health.hpp"
#include "core/log/log.hpp"

namespace strell_core::daemon::agent_loop {

namespace fs = std::filesystem;

asio::awaitable<void> reload(Loop& loop) {
    DaemonContext& ctx = loop.ctx;
    const auto began = std::chrono::steady_clock::now();
    app_changes(loop, {});
    const bool was_removed = ctx.removed_from_control;
    ctx.removed_from_control = false;
    const fs::path root = loop.env.root;
    auto read_session = [root] { return state::load_session(root); };
    auto job = co_await on_pool(loop.pool, read_session);
    Result<std::optional<state::Session>> loaded =
        job ? std::move(*job) : Result<std::optional<state::Session>>(unexpected(CoreError::other("the read did not complete")));
    if (!loaded) {
        LOG_WARN(kDaemonTarget, "session reload failed", {"error", loaded.error().to_string()});
    } else {
        std::optional<state::Session>& fresh = *loaded;
        if (ctx.session && fresh && ctx.session->identity.device_id != fresh->identity.device_id) {
            LOG_INFO(kDaemonTarget, "registered as a new device; clearing the previous device's deployments");
            // Its downloads stop and their commands are answered on its own
            // session, still open here.
            auto abandoning = abandon_downloads(command_state(loop), command_context(loop));
            co_await std::move(abandoning);
            ctx.desired = state::DesiredState{};
            auto saved = state::save_desired_state(ctx.desired, root);
            if (!saved) LOG_ERROR(kDaemonTarget, "state persist failed", {"error", saved.error().to_string()});
            // The engines let go of its models whether or not a session opens.
            if (ctx.engine_worker) send_engine_change(*ctx.engine_worker, ctx.desired);
            status::clear_recent_problems();
        } else if (was_removed && fresh) {
            status::clear_recent_problems();
        }
        // Settings that a new registration sent apply once, now.
        if (fresh) {
            if (auto applied = apply_registration_settings(root, *fresh, ctx.desired)) ctx.desired = std::move(*applied);
        }
        ctx.session = std::move(fresh);
        ctx.control_client = control_client_for(ctx.session);
        ctx.control_tasks->clients.send(ctx.control_client);
    }
    // A new device, new settings or the end of the removal: the policy in
    // force may differ, so it is compiled again.
    auto applying = apply_routing(loop, true);
    co_await std::move(applying);
    {
        AnalyticsScope scope = analytics_scope(loop);
        const ReadinessInputs inputs = readiness_inputs(loop, false);
        note_routing_applied(scope, std::chrono::steady_clock::now() - began, inputs);
    }
    // The new session's settings (or the first ones, after set-up) take
    // effect at once, and a failure starts the back-off from its first step.
    ConnectionState& c = *ctx.connection;
    c.backoff = c.settings.retry_first;
    co_await reopen_control(loop);
    rebuild_status(loop);
}

}  // namespace strell_core::daemon::agent_loop
