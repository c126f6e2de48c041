/*
 * Keeps the process's one connect prompt in a locked slot and derives from it the JSON view, the
 * bubble's title and the tray text. Work done outside the lock reports back through
 * advance_prompt, which changes the slot under the lock and sends the event once it is released.
 * Long waits run on detached threads counted in a second shared state; end_prompt_work uses that
 * count to cut sleeps short, wait for the threads and only then clear the slot.
 */
#include "app/ui/prompt/model.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "app/ui/prompt/bubble.hpp"
#include "app/ui/toolkit.hpp"
#include "app/ui/windows.hpp"
#include "core/connect/invitations.hpp"
#include "core/json/write.hpp"
#include "core/log/log.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/process_lookup.hpp"
#include "core/runtime/spawn.hpp"

namespace tarnwick::ui::prompt {

namespace sc = strell_core;
namespace cn = sc::connect;

namespace {

// Indexed by the numeric value of PromptStep, so the order must follow the enum: RestartNeeded is
// 5 and reads "restart_needed". A step added to the enum needs its name at the same place and a
// larger array size.
constexpr std::array<std::string_view, 11> kStepNames{
    "invite",   "connecting",      "connected",  "settings_saved", "failed",
    "restart_needed", "waiting_restart", "restarting", "no_setup",   "session_unavailable",
    "needs_attention"};

std::atomic<std::uint64_t> attempts{0};

// The prompt's threads: counted, so that the end of an in-process run can
// stop their sleeps and wait for them.
struct PromptThreads {
    std::mutex mu;
    // Serves two waits under mu: sleepers wake when ending is set, and end_prompt_work wakes when
    // running falls.
    std::condition_variable cv;
    int running = 0;
    bool ending = false;
};
PromptThreads& prompt_threads() {
    static PromptThreads threads;
    return threads;
}

void optional_string(sc::json::Writer& w, const std::optional<std::string>& text) {
    if (text) w.string(*text);
    else w.null();
}

}  // namespace

std::string_view step_name(PromptStep step) { return kStepNames[static_cast<std::size_t>(step)]; }

bool step_in_progress(PromptStep step) {
    return step == PromptStep::Invite || step_under_way(step);
}

bool step_under_way(PromptStep step) {
    return step == PromptStep::Connecting || step == PromptStep::WaitingRestart || step == PromptStep::Restarting;
}

std::string_view lasts_name(Lasts lasts) { return lasts == Lasts::Session ? "session" : "always"; }

std::vector<ProcessMark> marks_for(std::span<const std::uint32_t> pids) {
    std::vector<ProcessMark> out;
    out.reserve(pids.size());
    for (const std::uint32_t pid : pids) {
        ProcessMark mark{pid, std::nullopt};
        // A process that is already gone still gets its mark, without a start time, so the result
        // has one entry per pid given.
        if (auto facts = sc::platform::find_process(pid)) mark.started = facts->started;
        out.push_back(mark);
    }
    return out;
}

bool mark_still_runs(const ProcessMark& mark) {
    const auto facts = sc::platform::find_process(mark.pid);
    // The start time guards against a reused pid: a mark of pid 4120 started at 900 doesn't match
    // a process 4120 started at 950. Without a recorded start, whatever process now has the pid
    // counts as the marked one.
    return facts && (!mark.started || *mark.started == facts->started);
}

std::string view_json(const std::optional<PromptView>& view) {
    sc::json::Writer w;
    if (!view) {
        w.null();
        return w.take();
    }
    w.begin_object();
    w.key("app");
    w.string(view->app);
    w.key("name");
    w.string(view->name);
    w.key("step");
    w.string(step_name(view->step));
    w.key("lasts");
    w.string(lasts_name(view->lasts));
    w.key("dont_ask");
    w.boolean(view->dont_ask);
    w.key("reason");
    optional_string(w, view->reason);
    w.key("restart");
    optional_string(w, view->restart);
    w.key("host");
    optional_string(w, view->host);
    w.key("session");
    w.boolean(view->session);
    w.end_object();
    return w.take();
}

PromptSlot& prompt_slot() {
    static PromptSlot slot;
    return slot;
}

// Increments first, so the first attempt is 1 and the generation 0 of a fresh ConnectPrompt
// belongs to no attempt.
std::uint64_t next_attempt() { return ++attempts; }

const cn::ToolIntegration* prompt_integration(std::string_view app) {
    if (app != "codex" && app != "claude" && app != "opencode") return nullptr;
    return cn::integration_for_tool(app);
}

bool session_capable(const cn::ToolIdentity& tool) { return tool.info().session_connect; }

void emit_prompt_changed(App& app) {
    run_on_main(app, [](App& a) {
        a.toolkit().run_script(windows::kConnectPromptLabel, event_script(kPromptChangedEvent, "null"));
        // The tray's entry for the bubble names the step.
        windows::refresh_tray_setup_state(a);
    });
}

std::string connect_prompt_title() {
    auto& slot = prompt_slot();
    std::lock_guard lock(slot.mu);
    const cn::ToolIntegration* tool = slot.prompt ? prompt_integration(slot.prompt->app) : nullptr;
    if (!tool) return std::string(bubble::kConnectPromptTitle);
    return "Connect " + std::string(tool->label()) + " to Tarnwick";
}

std::optional<std::string> prompt_menu_text(App& app) {
    if (!app.toolkit().has_window(windows::kConnectPromptLabel)) return std::nullopt;
    auto& slot = prompt_slot();
    std::lock_guard lock(slot.mu);
    const cn::ToolIntegration* tool = slot.prompt ? prompt_integration(slot.prompt->app) : nullptr;
    if (!tool) return std::nullopt;
    const std::string name(tool->label());
    return slot.prompt->step == PromptStep::Invite ? "Connect " + name + " to Tarnwick…" : name + " connection…";
}

bool prompt_is_busy(App&) {
    const bool window = bubble::bubble_is_open(windows::kConnectPromptLabel);
    auto& slot = prompt_slot();
    std::lock_guard lock(slot.mu);
    if (!slot.prompt) return false;
    // With the window open a finished step such as Failed is still busy; once it is closed only a
    // step in progress is.
    return window || step_in_progress(slot.prompt->step);
}

std::optional<PromptView> current_prompt_view(App& app) {
    const auto dir = sc::paths::connect_state_dir(app.ui().root);
    auto& slot = prompt_slot();
    std::lock_guard lock(slot.mu);
    if (!slot.prompt) return std::nullopt;
    const ConnectPrompt& p = *slot.prompt;
    const cn::ToolIntegration* tool = prompt_integration(p.app);
    if (!tool) return std::nullopt;
    PromptView view;
    view.app = p.app;
    view.name = std::string(tool->label());
    view.step = p.step;
    view.lasts = p.lasts;
    view.dont_ask = cn::read_invitation(dir, p.app).suppressed;
    view.reason = p.reason;
    if (p.step == PromptStep::Restarting && !tool->desktop_app().name.empty())
        view.restart = std::string(tool->desktop_app().name);
    view.host = p.host;
    view.session = session_capable(*tool);
    return view;
}

bool advance_prompt(App& app, std::uint64_t generation, PromptStep from, PromptStep to,
                    std::optional<std::string> reason) {
    {
        auto& slot = prompt_slot();
        std::lock_guard lock(slot.mu);
        // If attempt 3 is dropped and attempt 4 is now connecting, a late result of 3 fails on the
        // generation; a second result of 4 fails on the step once the first has moved it.
        if (!slot.prompt || slot.prompt->generation != generation || slot.prompt->step != from) return false;
        slot.prompt->step = to;
        slot.prompt->reason = std::move(reason);
    }
    emit_prompt_changed(app);
    return true;
}

void close_prompt_from_page(App& app, bool dont_ask) {
    const auto dir = sc::paths::connect_state_dir(app.ui().root);
    {
        auto& slot = prompt_slot();
        std::lock_guard lock(slot.mu);
        // Saved under the lock, so the step can't leave Invite between the test and the write.
        if (slot.prompt && slot.prompt->step == PromptStep::Invite) save_dont_ask(dir, slot.prompt->app, dont_ask);
    }
    bubble::close_connect_prompt(app);
}

void drop_prompt_unless_under_way() {
    auto& slot = prompt_slot();
    std::lock_guard lock(slot.mu);
    if (slot.prompt && !step_under_way(slot.prompt->step)) slot.prompt.reset();
}

bool start_prompt_thread(std::string_view name, std::function<void()> body) {
    auto& threads = prompt_threads();
    {
        std::lock_guard lock(threads.mu);
        // Counted before the thread exists: were the body to count itself, end_prompt_work could
        // see zero and return while the thread was about to start.
        ++threads.running;
    }
    try {
        std::thread([body = std::move(body)] {
            try {
                // An exception that left the thread's function would end the whole process through
                // std::terminate.
                body();
            } catch (...) {
                LOG_WARN(kPromptTarget, "a prompt thread ended with an error",
                         {"error", sc::runtime::describe_exception(std::current_exception())});
            }
            auto& t = prompt_threads();
            std::lock_guard lock(t.mu);
            --t.running;
            t.cv.notify_all();
        }).detach();
        return true;
    } catch (const std::system_error& e) {
        {
            std::lock_guard lock(threads.mu);
            --threads.running;
        }
        LOG_WARN(kPromptTarget, "a prompt thread didn't start", {"thread", name}, {"error", e.what()});
        return false;
    }
}

bool prompt_sleep(std::chrono::milliseconds period) {
    auto& threads = prompt_threads();
    std::unique_lock lock(threads.mu);
    // wait_for returns the predicate's value, so after a full period it gives false and the sleep
    // reports true. When ending is already set it returns at once, and a spurious wake-up goes
    // back to waiting.
    return !threads.cv.wait_for(lock, period, [&] { return threads.ending; });
}

void end_prompt_work() {
    auto& threads = prompt_threads();
    {
        std::unique_lock lock(threads.mu);
        threads.ending = true;
        threads.cv.notify_all();
        // The wait releases mu, which the threads need to lower the count. Called from a prompt
        // thread this would never return, since that thread's own count stays. The flag is cleared
        // only after zero, so a sleeper can't miss it and later threads can sleep again.
        threads.cv.wait(lock, [&] { return threads.running == 0; });
        threads.ending = false;
    }
    {
        auto& slot = prompt_slot();
        std::lock_guard lock(slot.mu);
        slot.prompt.reset();
    }
    bubble::forget_open_bubbles();
}

}  // namespace tarnwick::ui::prompt
