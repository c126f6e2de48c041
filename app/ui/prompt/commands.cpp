/*
 * Carries out what the user chooses in the connect prompt, apart from connecting itself. Each
 * command changes the shared prompt slot under its lock and then announces the change or closes
 * the bubble. A restart claims the prompt by moving its step, runs its job on the blocking pool,
 * and moves the step back with the job's text.
 */
#include "app/ui/prompt/commands.hpp"

#include "app/ui/prompt/bubble.hpp"
#include "app/ui/commands/dispatch.hpp"
#include "app/ui/commands/pool_job.hpp"
#include "app/ui/prompt/connecting.hpp"
#include "app/ui/prompt/model.hpp"
#include "core/connect/invitations.hpp"
#include "core/log/log.hpp"
#include "core/settings/paths.hpp"

namespace tarnwick::ui::prompt {

namespace asio = boost::asio;
namespace sc = strell_core;
namespace cn = sc::connect;

namespace {

struct RestartBegun {
    std::optional<std::string> error;
    bool started = false;
    std::string app;
    std::uint64_t generation = 0;
};

// Tells three cases apart: an error without a prompt, neither error nor start when the step isn't
// WaitingRestart, and a start. The step changes under the same lock as the check, so of two quick
// calls only one starts the job.
RestartBegun begin_restart() {
    auto& slot = prompt_slot();
    std::lock_guard lock(slot.mu);
    RestartBegun out;
    if (!slot.prompt) {
        out.error = std::string(kNoConnectionPrompt);
        return out;
    }
    if (slot.prompt->step != PromptStep::WaitingRestart) return out;
    slot.prompt->step = PromptStep::Restarting;
    slot.prompt->reason.reset();
    out.started = true;
    out.app = slot.prompt->app;
    out.generation = slot.prompt->generation;
    return out;
}

// Returns a copy, or nothing once another attempt has taken over the prompt.
std::vector<ProcessMark> marks_of(std::uint64_t generation) {
    auto& slot = prompt_slot();
    std::lock_guard lock(slot.mu);
    if (slot.prompt && slot.prompt->generation == generation) return slot.prompt->processes;
    return {};
}

}  // namespace

void prompt_back(App& app) {
    {
        auto& slot = prompt_slot();
        std::lock_guard lock(slot.mu);
        if (slot.prompt &&
            (slot.prompt->step == PromptStep::RestartNeeded || slot.prompt->step == PromptStep::SessionUnavailable)) {
            slot.prompt->step = PromptStep::Invite;
            slot.prompt->reason.reset();
        }
    }
    emit_prompt_changed(app);
}

void prompt_not_now(App& app, bool dont_ask) {
    const auto dir = sc::paths::connect_state_dir(app.ui().root);
    {
        auto& slot = prompt_slot();
        std::lock_guard lock(slot.mu);
        if (slot.prompt) {
            save_dont_ask(dir, slot.prompt->app, dont_ask);
            if (auto noted = cn::note_refusal(dir, slot.prompt->app); !noted)
                LOG_WARN(kPromptTarget, "Not now not recorded", {"app", slot.prompt->app},
                         {"error", noted.error().to_string()});
        }
    }
    // Reached without a prompt too, so the bubble still closes.
    bubble::close_connect_prompt(app);
}

asio::awaitable<std::optional<std::string>> run_prompt_restart(App* app) {
    const RestartBegun begun = begin_restart();
    if (begun.error) co_return begun.error;
    if (!begun.started) co_return std::nullopt;
    emit_prompt_changed(*app);

    auto job = [root = app->ui().root, snapshot = app->ui().status(), id = begun.app] {
        return prompt_restart_job(root, snapshot, id);
    };
    // Held until the coroutine returns, and so across both the job and the notice to the agent.
    const ChangesUnderWay::Hold under_way(app->ui().changes, prompt_integration(begun.app));
    auto ran = co_await commands::run_pool_job(app->blocking(), job);
    std::string text = ran ? std::move(*ran) : std::move(ran.error());
    // The generation and the expected step go along so that a prompt which has moved on keeps its
    // state; a new wait starts only when the step did change.
    if (advance_prompt(*app, begun.generation, PromptStep::Restarting, PromptStep::WaitingRestart, std::move(text)))
        start_restart_wait(*app, begun.app, begun.generation, marks_of(begun.generation));
    sc::daemon::LocalRequest notice = sc::daemon::local::ConnectChanged{};
    (void)co_await commands::send_to_agent(app->ui().channels.commands, std::move(notice));
    co_return std::nullopt;
}

}  // namespace tarnwick::ui::prompt
