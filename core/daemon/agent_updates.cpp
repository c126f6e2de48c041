#include "core/daemon/agent_loop.hpp"

#include <unistd.h>

#include "core/daemon/deploy/deploy_flow.hpp"
#include "core/daemon/deploy/fold.hpp"
#include "core/log/log.hpp"
#include "core/base/overload.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/app_identity.hpp"
#include "core/runtime/pool_executor.hpp"
#include "core/runtime/spawn.hpp"
#include "core/update/check.hpp"
#include "core/update/record.hpp"

namespace strell_core::daemon::agent_loop {

namespace fs = std::filesystem;

namespace {

void answer(UpdateAnswerSender& to, UpdateAnswer said) {
    if (to) to->send(std::move(said));
    to.reset();
}

// The version this device rolled back after it failed, which it no longer
// takes (one a person rolled back may be asked for again).
std::optional<std::string> rolled_back_version(const fs::path& root) {
    auto record = update::read_update_record(root);
    if (!record || !update::refuses_its_version(*record)) return std::nullopt;
    return record->to;
}

// Asks Control for the newest version and posts what it found as a request
// to the loop: always a newer one, and nothing found only when a user asked.
// A version rolled back here is nothing found.
asio::awaitable<void> update_check_task(control::SharedControlClient control, RequestSender requests, bool asked,
                                        fs::path root, UpdateAnswerSender asker) {
    auto latest = co_await update::check_latest_version(std::move(control));
    if (!latest) {
        const std::string error = latest.error().to_string();
        LOG_WARN(kDaemonTarget, "update check failed", {"error", error});
        answer(asker, {true, "update check failed: " + update::update_failure_text(latest.error(), "update --check")});
        co_return;
    }
    std::optional<std::string> newer = std::move(*latest);
    std::string up_to_date(kAlreadyUpToDate);
    if (newer && newer == rolled_back_version(root)) {
        up_to_date += " (" + *newer + " was rolled back on this device)";
        newer.reset();
    }
    answer(asker, newer ? UpdateAnswer{false, "update available: " + *newer + "; `" +
                                                  std::string(platform::kCommandName) + " update` applies it"}
                        : UpdateAnswer{false, std::move(up_to_date)});
    if (!newer && !asked) co_return;
    LocalRequest found(local::UpdateAvailable{std::move(newer)});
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

void start_update_check(Loop& loop, bool asked, UpdateAnswerSender asker) {
    runtime::spawn(runtime::own_strand(loop.io), "update check",
                   update_check_task(update_control(loop), loop.env.requests, asked, loop.env.root, std::move(asker)));
}

// The update task takes the request from the engine worker's queue; its
// outcome comes back on the job-outcome channel, in the order asked.
void request_update(Loop& loop, UpdateAnswerSender asker) {
    std::string error = "the agent is stopping";
    if (loop.ctx.engine_worker) {
        engine_change::AgentUpdate update{std::nullopt, update_control(loop), loop.env.headless};
        const EngineSend sent = send_to_engine_worker(*loop.ctx.engine_worker, EngineChangeKind(std::move(update)));
        if (sent == EngineSend::sent) {
            loop.update_askers.push_back(std::move(asker));
            return;
        }
        error = std::string(engine_change_refusal(sent == EngineSend::closed));
        LOG_WARN(kDaemonTarget, "update not started", {"error", error});
    }
    answer(asker, {true, "update not started: " + error});
    drop_window_for_restart(loop);
}

UpdateAnswer update_answer_of(const update::UpdateResult& result) {
    namespace r = update::update_result;
    return std::visit(Overload{
                          [](const r::Staged& s) { return UpdateAnswer{false, update_staged_text(s.version)}; },
                          [](const r::UpToDate&) { return UpdateAnswer{false, std::string(kAlreadyUpToDate)}; },
                          [](const r::Failed& f) { return UpdateAnswer{true, f.error}; },
                      },
                      result);
}

asio::awaitable<bool> after_update_outcome(Loop& loop, bool staged, std::optional<UpdateAnswer> local) {
    const bool asked_locally = local.has_value();
    if (local && !loop.update_askers.empty()) {
        answer(loop.update_askers.front(), std::move(*local));
        loop.update_askers.pop_front();
    }
    if (!staged) {
        if (asked_locally) drop_window_for_restart(loop);
        rebuild_status(loop);
        co_return true;
    }
    LOG_INFO(kDaemonTarget, "update staged; restarting to apply");
    loop.restart_for_update = true;
    co_return false;
}

asio::awaitable<bool> on_event(Loop& loop, loop_event::UpdateTick&) {
    if (loop.ctx.session) start_update_check(loop, false, std::nullopt);
    co_return true;
}

}  // namespace strell_core::daemon::agent_loop
