#include "core/daemon/agent_loop.hpp"

#include <unistd.h>

#include "core/daemon/deploy/fold.hpp"
#include "core/log/log.hpp"
#include "core/paths.hpp"
#include "core/runtime/pool_executor.hpp"
#include "core/runtime/spawn.hpp"
#include "core/update/check.hpp"

namespace strell_core::daemon::agent_loop {

namespace {

// Asks Control for the newest version and posts what it found as a request
// to the loop: always a newer one, and nothing found only when a user asked.
asio::awaitable<void> update_check_task(control::SharedControlClient control, RequestSender requests, bool asked) {
    auto latest = co_await update::check_latest_version(std::move(control));
    if (!latest) {
        LOG_DEBUG(T, "update check failed", {"error", latest.error().to_string()});
        co_return;
    }
    if (!*latest && !asked) co_return;
    LocalRequest found(local::UpdateAvailable{std::move(*latest)});
    (void)co_await send_local_request(std::move(requests), std::move(found));
}

// The session's client; before set-up a client of the default API base,
// as the check needs no device key.
control::SharedControlClient update_control(const Loop& loop) {
    if (loop.ctx.control_client) return loop.ctx.control_client;
    return std::make_shared<const control::ControlClient>(control::control_client_new(std::nullopt));
}

// The desktop's apply_update leaves a note to open the preferences window
// after the update's restart; without a staged update no restart comes.
void drop_window_for_restart(const Loop& loop) { ::unlink(paths::open_preferences_marker(loop.env.root).c_str()); }

}  // namespace

void start_update_check(Loop& loop, bool asked) {
    runtime::spawn(runtime::own_strand(loop.io), "update check",
                   update_check_task(update_control(loop), loop.env.requests, asked));
}

// The update task takes the request from the engine worker's queue; its
// outcome comes back on the job-outcome channel.
void request_update(Loop& loop) {
    if (loop.ctx.engine_worker) {
        engine_change::AgentUpdate update{std::nullopt, update_control(loop), loop.env.headless};
        const EngineSend sent = send_to_engine_worker(*loop.ctx.engine_worker, EngineChangeKind(std::move(update)));
        if (sent == EngineSend::sent) return;
        LOG_WARN(T, "update not started", {"error", std::string(engine_change_refusal(sent == EngineSend::closed))});
    }
    drop_window_for_restart(loop);
}

asio::awaitable<bool> after_update_outcome(Loop& loop, bool staged, bool asked_locally) {
    if (!staged) {
        if (asked_locally) drop_window_for_restart(loop);
        rebuild_status(loop);
        co_return true;
    }
    LOG_INFO(T, "update staged; restarting to apply");
    loop.restart_for_update = true;
    co_return false;
}

asio::awaitable<bool> on_event(Loop& loop, loop_event::UpdateTick&) {
    if (loop.ctx.session) start_update_check(loop, false);
    co_return true;
}

}  // namespace strell_core::daemon::agent_loop
