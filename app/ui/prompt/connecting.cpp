/*
 * Connects an app from the prompt and follows it until the connection is in use. begin_attempt
 * claims the prompt with a new generation, prompt_connect_job does the work on the blocking pool,
 * and finish_attempt puts the outcome in the shared slot. If the app must close first, a thread
 * waits for its old processes; settle_prompt_connection then shows it as connected or starts a
 * second thread that watches for its first use. These threads compare generation and step under
 * the slot's lock, and stop when the prompt has moved on.
 */
#include "app/ui/prompt/connecting.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "app/ui/commands/dispatch.hpp"
#include "app/ui/commands/pool_job.hpp"
#include "app/ui/prompt/offering.hpp"
#include "core/connect/app_sessions.hpp"
#include "core/connect/change.hpp"
#include "core/connect/invitations.hpp"
#include "core/connect/used.hpp"
#include "core/connect/waiting.hpp"
#include "core/log/log.hpp"
#include "core/settings/paths.hpp"

namespace tarnwick::ui::prompt {

namespace asio = boost::asio;
namespace sc = strell_core;
namespace cn = sc::connect;
namespace fs = std::filesystem;
using sc::daemon::status::Phase;

namespace {

PromptConnectOutcome outcome(PromptStep step) { return PromptConnectOutcome{step, std::nullopt, {}}; }

// Log calls stay out of the coroutines: g++ 12 can compile one with
// formatted temporaries in a coroutine into a trap.
void log_not_connected(std::string_view app, const sc::CoreError& error) {
    LOG_WARN(kPromptTarget, "app not connected from the prompt", {"app", app}, {"error", error.to_string()});
}
void log_session_not_recorded(std::string_view app, const sc::CoreError& error) {
    LOG_WARN(kPromptTarget, "session not recorded; disconnecting", {"app", app}, {"error", error.to_string()});
}
void log_connected(std::string_view app, Lasts lasts) {
    LOG_INFO(kPromptTarget, "app connected from the prompt", {"app", app}, {"lasts", lasts_name(lasts)});
}

// Where an attempt stands once it has begun: the prompt's app and the
// attempt's generation, or why it didn't begin.
struct Begun {
    std::optional<std::string> error;  // "no connection prompt"
    bool under_way = false;
    std::string app;
    std::uint64_t generation = 0;
};

// The check and the claim share one lock, so two calls can't both begin. The error is set only
// without a prompt; under_way means that another attempt is running and this call has nothing to
// do.
Begun begin_attempt(Lasts lasts) {
    auto& slot = prompt_slot();
    std::lock_guard lock(slot.mu);
    Begun out;
    if (!slot.prompt) {
        out.error = std::string(kNoConnectionPrompt);
        return out;
    }
    if (step_under_way(slot.prompt->step)) {
        out.under_way = true;
        return out;
    }
    // The new number also ends the threads of the attempt before, which stop when theirs no longer
    // matches.
    slot.prompt->generation = next_attempt();
    slot.prompt->lasts = lasts;
    slot.prompt->step = PromptStep::Connecting;
    slot.prompt->reason.reset();
    out.app = slot.prompt->app;
    out.generation = slot.prompt->generation;
    return out;
}

void finish_attempt(App& app, const Begun& begun, const PromptConnectOutcome& result) {
    {
        auto& slot = prompt_slot();
        std::lock_guard lock(slot.mu);
        // Stored before the step changes, because check_prompt_restart reads these marks as soon
        // as the step is WaitingRestart.
        if (slot.prompt && slot.prompt->generation == begun.generation) slot.prompt->processes = result.marks;
    }
    // A finished connection isn't shown as connected straight away: settling first looks whether
    // the app has used it, and shows SettingsSaved until it has.
    if (result.step == PromptStep::Connected)
        (void)settle_prompt_connection(app, begun.app, begun.generation, PromptStep::Connecting);
    else
        (void)advance_prompt(app, begun.generation, PromptStep::Connecting, result.step, result.reason);
}

bool prompt_at(std::uint64_t generation, PromptStep step) {
    auto& slot = prompt_slot();
    std::lock_guard lock(slot.mu);
    return slot.prompt && slot.prompt->generation == generation && slot.prompt->step == step;
}

// Has no time limit: it ends when the sleep reports false, when the prompt leaves this attempt or
// step, or when a use is found. It sleeps first because its caller has just looked.
void wait_for_first_use(App& app, fs::path dir, std::string id, std::uint64_t generation) {
    const auto period = app.settings().prompt.first_use_period;
    for (;;) {
        if (!prompt_sleep(period)) return;
        if (!prompt_at(generation, PromptStep::SettingsSaved)) return;
        if (cn::app_was_used(dir, id)) {
            (void)advance_prompt(app, generation, PromptStep::SettingsSaved, PromptStep::Connected, std::nullopt);
            return;
        }
    }
}

bool any_still_runs(std::span<const ProcessMark> marks) {
    return std::any_of(marks.begin(), marks.end(), [](const ProcessMark& m) { return mark_still_runs(m); });
}

// Checks at each period whether the app has let go of its old settings. When the limit is reached
// the prompt is settled anyway, so it can't wait forever on a process that stays.
void wait_for_app_exit(App& app, const std::string& app_id, std::uint64_t generation,
                       const std::vector<ProcessMark>& marks) {
    const auto& settings = app.settings().prompt;
    const auto dir = sc::paths::connect_state_dir(app.ui().root);
    const auto deadline = std::chrono::steady_clock::now() + settings.restart_wait_limit;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) {
            (void)settle_prompt_connection(app, app_id, generation, PromptStep::WaitingRestart);
            return;
        }
        if (!prompt_sleep(settings.restart_check_period)) return;
        PromptStep step;
        {
            auto& slot = prompt_slot();
            std::lock_guard lock(slot.mu);
            if (!slot.prompt || slot.prompt->generation != generation) return;
            step = slot.prompt->step;
        }
        // A restart job brings the step back to WaitingRestart when it is done, so the watch goes
        // on; any other step ends it.
        if (step == PromptStep::Restarting) continue;
        if (step != PromptStep::WaitingRestart) return;
        // Both must be over: a change still held for the app, and the processes that were running
        // when it was connected.
        if (cn::has_waiting_connect(dir, app_id) || any_still_runs(marks)) continue;
        (void)settle_prompt_connection(app, app_id, generation, PromptStep::WaitingRestart);
        return;
    }
}

}  // namespace

// Runs on the blocking pool and touches only its inputs and the records on disk, never the prompt
// slot; the caller applies the outcome. Everything that can rule the connection out is checked
// before a setting is changed.
PromptConnectOutcome prompt_connect_job(const AttemptInputs& in) {
    const fs::path dir = sc::paths::connect_state_dir(in.root);
    // Saved before the first check that can fail, so the user's choice holds even if connecting
    // doesn't work.
    if (!in.save_mode) save_dont_ask(dir, in.app, in.dont_ask);
    const cn::ToolIntegration* tool = prompt_integration(in.app);
    if (!tool) return outcome(PromptStep::Failed);
    if (auto obstacle = tool->connect_obstacle())
        return PromptConnectOutcome{PromptStep::Failed, obstacle->to_string(), {}};
    const ConnectTarget target = prompt_connect_target(in.root, in.snapshot);
    if (in.snapshot.phase == Phase::NeedsSetup || !tool->has_usable_model(target.serving))
        return outcome(PromptStep::NoSetup);

    const bool running = tool->is_running();
    // Read before the change, so these are the processes that started with the old settings; the
    // wait for a restart is about them.
    const std::vector<std::uint32_t> pids = tool->running_processes();
    if (in.lasts == Lasts::Session) {
        // is_running and running_processes are separate questions: a session needs processes
        // listed while is_running says no. Without any process there would be nothing to tie the
        // session to.
        if (!session_capable(*tool) || pids.empty() || running) return outcome(PromptStep::SessionUnavailable);
    } else if (running && !in.save_mode) {
        // In save mode a running app is no obstacle: the connection is made now, and the result
        // below is WaitingRestart.
        return outcome(PromptStep::RestartNeeded);
    }

    auto connected = cn::run_app_change(dir, tool->id(), cn::ChangeAction::Connect, cn::ChangeOrigin::Desktop,
                                        [&](const cn::ConnectRecordsLock& held) {
                                            return cn::run_tool_connect(held, *tool, dir, target.serving,
                                                                        cn::ConnectOptions{});
                                        });
    if (!connected) {
        log_not_connected(tool->id(), connected.error());
        // A failure that couldn't be undone may have left settings half changed, so it is reported
        // apart from a plain failure.
        return outcome(cn::describe_undo_failure(connected.error()) ? PromptStep::NeedsAttention : PromptStep::Failed);
    }
    if (in.lasts == Lasts::Session) {
        const auto marks = marks_for(pids);
        // A session connection without its record would have nothing to say when it ends, so if
        // recording fails the connection is taken out again.
        if (auto recorded = record_app_session(dir, tool->id(), marks); !recorded) {
            log_session_not_recorded(tool->id(), recorded.error());
            const auto undone = [&]() -> sc::Result<cn::ChangeReport> {
                auto held = cn::ConnectRecordsLock::take(dir);
                if (!held) return sc::unexpected(std::move(held).error());
                return cn::run_tool_change(*held, *tool, dir, std::nullopt, false);
            }();
            // The undo counts as done only if it succeeded and left no pending change for the app;
            // otherwise the user is told that it needs attention.
            if (!undone || !cn::pending_changes_for_app(dir, tool->id()).empty())
                return outcome(PromptStep::NeedsAttention);
            return outcome(PromptStep::Failed);
        }
    }
    log_connected(tool->id(), in.lasts);
    // An app that wasn't running and has no held change can use the connection at its next start.
    // In the other cases the marks go along, to be watched until those processes end.
    if (!running && !cn::has_waiting_connect(dir, tool->id())) return outcome(PromptStep::Connected);
    return PromptConnectOutcome{PromptStep::WaitingRestart, std::nullopt, marks_for(pids)};
}

asio::awaitable<std::optional<std::string>> run_prompt_connect(App* app, Lasts lasts, bool dont_ask, bool save_mode) {
    const Begun begun = begin_attempt(lasts);
    if (begun.error) co_return begun.error;
    if (begun.under_way) co_return std::nullopt;
    emit_prompt_changed(*app);

    AttemptInputs in;
    in.root = app->ui().root;
    in.snapshot = app->ui().status();
    in.app = begun.app;
    in.generation = begun.generation;
    in.lasts = lasts;
    in.dont_ask = dont_ask;
    in.save_mode = save_mode;
    // The job owns its inputs, with the status as it was when the attempt began.
    auto job = [in = std::move(in)] { return prompt_connect_job(in); };
    const ChangesUnderWay::Hold under_way(app->ui().changes, prompt_integration(begun.app));
    auto ran = co_await commands::run_pool_job(app->blocking(), job);
    // An error from running the job itself becomes a failed outcome with its text as the reason,
    // so the prompt doesn't stay at Connecting.
    const PromptConnectOutcome result =
        ran ? std::move(*ran) : PromptConnectOutcome{PromptStep::Failed, std::move(ran.error()), {}};
    finish_attempt(*app, begun, result);
    sc::daemon::LocalRequest notice = sc::daemon::local::ConnectChanged{};
    (void)co_await commands::send_to_agent(app->ui().channels.commands, std::move(notice));
    // Must come after finish_attempt: the wait gives up on any step but WaitingRestart and
    // Restarting, and would end at once if it still saw Connecting.
    if (result.step == PromptStep::WaitingRestart) start_restart_wait(*app, begun.app, begun.generation, result.marks);
    co_return std::nullopt;
}

// Moves the prompt on from the given step once nothing holds the connection back. False means that
// the prompt had already moved on, and then no watch is started.
bool settle_prompt_connection(App& app, const std::string& app_id, std::uint64_t generation, PromptStep from) {
    const fs::path dir = sc::paths::connect_state_dir(app.ui().root);
    bool hosted = false;
    {
        auto& slot = prompt_slot();
        std::lock_guard lock(slot.mu);
        hosted = slot.prompt && slot.prompt->generation == generation && slot.prompt->host.has_value();
    }
    // Codex prompted from within a host app has its uses looked up under an id of its own, so use
    // of the plain one doesn't count for it.
    const std::string id = app_id == "codex" && hosted ? std::string(cn::kCodexInChatGpt) : app_id;
    if (cn::app_was_used(dir, id)) return advance_prompt(app, generation, from, PromptStep::Connected, std::nullopt);
    if (!advance_prompt(app, generation, from, PromptStep::SettingsSaved, std::nullopt)) return false;
    App* target = &app;
    (void)start_prompt_thread("first-use watch",
                              [target, dir, id, generation] { wait_for_first_use(*target, dir, id, generation); });
    return true;
}

// Makes the same test as the waiting thread, but once and at the time of the call.
void check_prompt_restart(App& app) {
    const fs::path dir = sc::paths::connect_state_dir(app.ui().root);
    std::string app_id;
    std::uint64_t generation = 0;
    {
        auto& slot = prompt_slot();
        std::lock_guard lock(slot.mu);
        if (!slot.prompt || slot.prompt->step != PromptStep::WaitingRestart) return;
        if (cn::has_waiting_connect(dir, slot.prompt->app) || any_still_runs(slot.prompt->processes)) return;
        // Copied out so that the lock is free before settling, which takes it again. The
        // generation guards against a new attempt in between.
        app_id = slot.prompt->app;
        generation = slot.prompt->generation;
    }
    (void)settle_prompt_connection(app, app_id, generation, PromptStep::WaitingRestart);
}

// The thread gets its own copies of the id and marks, as it outlives this call.
void start_restart_wait(App& app, std::string app_id, std::uint64_t generation, std::vector<ProcessMark> marks) {
    App* target = &app;
    (void)start_prompt_thread("restart wait", [target, app_id = std::move(app_id), generation,
                                               marks = std::move(marks)] {
        wait_for_app_exit(*target, app_id, generation, marks);
    });
}

std::string prompt_restart_job(const fs::path& root, const sc::daemon::status::StatusSnapshot& snapshot,
                               const std::string& app_id) {
    const cn::ToolIntegration* tool = prompt_integration(app_id);
    // Leaves before any record is touched when the app is unknown or has no desktop app to name.
    if (!tool || tool->desktop_app().name.empty()) return std::string(kCantRestart);
    const ConnectTarget target = prompt_connect_target(root, snapshot);
    if (auto made = cn::apply_waiting_changes_of_tool(sc::paths::connect_state_dir(root), target.serving, app_id);
        !made)
        LOG_WARN(kPromptTarget, "held change not made after quitting the app", {"app", app_id},
                 {"error", made.error().to_string()});
    return fmt::format("{} closed with the connection saved, but didn't open again. Open it yourself.",
                       tool->desktop_app().name);
}

sc::Result<void> record_app_session(const fs::path& connect_dir, std::string_view app,
                                    std::span<const ProcessMark> marks) {
    // Held over reading, editing and writing, so a session recorded by another holder of this lock
    // in the meantime isn't lost. The app's earlier entry is dropped first: recording it twice
    // leaves one entry, with the newer marks.
    std::lock_guard lock(cn::app_sessions_lock());
    auto sessions = cn::load_app_sessions(connect_dir);
    std::erase_if(sessions, [&](const sc::state::AppSession& s) { return s.app == app; });
    sessions.push_back(sc::state::AppSession{std::string(app), {marks.begin(), marks.end()}});
    return cn::write_app_sessions(connect_dir, sessions);
}

}  // namespace tarnwick::ui::prompt
