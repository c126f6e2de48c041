#pragma once
// The connect prompt as the desktop holds it: at most one per process,
// behind one lock, with its step, how long the connection it makes lasts,
// the view its page reads, and the one way (advance_prompt) in which work
// that let go of the lock moves it on later: by the attempt's generation and
// the step it expects, so that a late result of an abandoned attempt changes
// nothing.
//
// Lock order: the prompt's lock, then the invitation store's; neither is
// held across a job, a sleep, a channel wait or an event.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/commands/page_call.hpp"
#include "app/ui/dont_ask.hpp"
#include "app/ui/ui.hpp"
#include "core/connect/integration.hpp"
#include "core/platform/proc.hpp"

namespace tarnwick::ui::prompt {

inline constexpr std::string_view kPromptChangedEvent = "prompt-changed";

enum class PromptStep : std::uint8_t {
    Invite,
    Connecting,
    Connected,
    SettingsSaved,
    Failed,
    RestartNeeded,
    WaitingRestart,
    Restarting,
    NoSetup,
    SessionUnavailable,
    NeedsAttention,
};

std::string_view step_name(PromptStep step);
// Invite, connecting, waiting_restart and restarting.
bool step_in_progress(PromptStep step);
// Connecting, waiting_restart and restarting: the prompt outlives its window.
bool step_under_way(PromptStep step);

// How long a connection lasts: for good, or for the running session.
using commands::Lasts;
std::string_view lasts_name(Lasts lasts);

// A process of the tool as it ran when a connection was written: its id and
// its start time when the lookup found it.
using ProcessMark = strell_core::platform::Proc;

// The marks of these processes now, in order.
std::vector<ProcessMark> marks_for(std::span<const std::uint32_t> pids);
// The process still runs: found, with no start time recorded or the same one.
bool mark_still_runs(const ProcessMark& mark);

struct ConnectPrompt {
    std::vector<ProcessMark> processes;
    std::optional<std::string> reason;
    std::string app;
    std::uint64_t generation = 0;
    std::optional<std::string> host;
    Lasts lasts = Lasts::Always;
    PromptStep step = PromptStep::Invite;
};

// What the page reads.
struct PromptView {
    std::string app;
    std::string name;
    PromptStep step = PromptStep::Invite;
    Lasts lasts = Lasts::Always;
    bool dont_ask = false;
    std::optional<std::string> reason;
    std::optional<std::string> restart;
    std::optional<std::string> host;
    bool session = false;
};
std::string view_json(const std::optional<PromptView>& view);

// The one prompt, under its lock (an earlier holder's exception leaves the
// value as it was).
struct PromptSlot {
    std::mutex mu;
    std::optional<ConnectPrompt> prompt;
};
PromptSlot& prompt_slot();

// The next value of the process-wide attempt counter.
std::uint64_t next_attempt();

// The integrations the prompt offers and connects, by exact id; none for any
// other app.
const strell_core::connect::ToolIntegration* prompt_integration(std::string_view app);
// The integration's sessions may be connected for one session only.
bool session_capable(const strell_core::connect::ToolIdentity& tool);

// Sends prompt-changed to the prompt's window; dropped when it isn't there.
void emit_prompt_changed(App& app);

// A prompt is in progress: any prompt while its window is open, else one at
// an in-progress step.
bool prompt_is_busy(App& app);

// The view of the open prompt; none without one or for an app the prompt
// doesn't know.
std::optional<PromptView> current_prompt_view(App& app);

// What the prompt's bubble is called: its frame's title, which tells it
// from the preferences window. "Connect {name} to Tarnwick" while a prompt
// is open.
std::string connect_prompt_title();

// The tray's entry that brings the open prompt's bubble forward: "Connect
// {name} to Tarnwick…" while it invites, "{name} connection…" after; none
// without a bubble. Main thread.
std::optional<std::string> prompt_menu_text(App& app);

// Moves the prompt from `from` to `to` with `reason` when it is still open
// with this generation at that step; emits prompt-changed when it did.
bool advance_prompt(App& app, std::uint64_t generation, PromptStep from, PromptStep to,
                    std::optional<std::string> reason);

// The body of prompt_close: at invite the box is saved, then the bubble is
// closed.
void close_prompt_from_page(App& app, bool dont_ask);

// Drops the prompt unless an attempt or a wait is under way.
void drop_prompt_unless_under_way();

// The prompt's plain threads (the watch and the waits). A thread that can't
// be started is logged and its work is not done.
bool start_prompt_thread(std::string_view name, std::function<void()> body);
// Sleeps on a prompt thread; false when the threads are being ended.
bool prompt_sleep(std::chrono::milliseconds period);
// Ends the prompt's threads and waits for them, drops the prompt and forgets
// the open bubbles: the end of an in-process desktop run (tests).
void end_prompt_work();

}  // namespace tarnwick::ui::prompt
