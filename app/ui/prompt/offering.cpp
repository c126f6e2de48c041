/*
 * Decides when to invite the user to connect a tool and puts the new prompt in the slot. One
 * thread loops over watch_pass, which compares a tool's process ids with the last list kept for it
 * and treats an unknown id as a start. The start goes to offer_connect_prompt, which applies
 * may_offer_prompt, checks the slot again under its lock, takes the invitation and opens the
 * bubble. Its answer tells the watch whether to remember the new list or to try again.
 */
#include "app/ui/prompt/offering.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "app/ui/prompt/bubble.hpp"
#include "app/ui/prompt/model.hpp"
#include "app/ui/windows.hpp"
#include "core/connect/invitations.hpp"
#include "core/connect/listing.hpp"
#include "core/daemon/status/offered_tools_models.hpp"
#include "core/log/log.hpp"
#include "core/settings/paths.hpp"
#include "core/state/desired.hpp"

namespace tarnwick::ui::prompt {

namespace sc = strell_core;
namespace cn = sc::connect;
using sc::daemon::status::Phase;
using sc::daemon::status::StatusSnapshot;

namespace {

bool tool_has_record(const std::filesystem::path& dir, std::string_view tool) {
    // A folder that can't be listed counts as holding no records.
    auto records = cn::list_connect_records(dir);
    if (!records) return false;
    return std::any_of(records->begin(), records->end(),
                       [&](const cn::ListedRecord& r) { return r.record.tool == tool; });
}

bool invitation_allows(const cn::Invitation& invitation, std::uint64_t now) {
    if (cn::invitations_off(invitation)) return false;
    if (!invitation.last_shown) return true;
    const std::uint64_t last = *invitation.last_shown;
    // Clamped, because a wrapped sum would be a small number and allow the invitation at once.
    // With a last showing at 1000 and an interval of 600, say, it is allowed from 1600 on, that
    // second included.
    const std::uint64_t next = last > std::numeric_limits<std::uint64_t>::max() - cn::kInvitationInterval
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : last + cn::kInvitationInterval;
    return now >= next;
}

bool prompt_in_progress() {
    auto& slot = prompt_slot();
    std::lock_guard lock(slot.mu);
    return slot.prompt && step_in_progress(slot.prompt->step);
}

void log_offer_not_recorded(std::string_view app, const sc::CoreError& error) {
    LOG_WARN(kPromptTarget, "connection invitation not recorded; not shown", {"app", app},
             {"error", error.to_string()});
}

}  // namespace

ConnectTarget prompt_connect_target(const std::filesystem::path& root, const StatusSnapshot& snapshot) {
    ConnectTarget target;
    target.root = root;
    target.serving.base_url = "http://127.0.0.1:" + std::to_string(snapshot.serve_port);
    // Without a desired state nothing is offered to the tools.
    if (auto desired = sc::state::read_desired_state(root)) {
        const auto offered = sc::daemon::status::offered_models_for_tool(snapshot, *desired);
        target.serving.models = cn::serving_models_from_offered(offered);
    }
    return target;
}

std::uint64_t now_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives a negative count; cast as it is, -5 would become a huge time
    // that passes the interval check.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Only reads, and lets go of the prompt's lock before it returns, so a true answer may be out of
// date by the time it is used; offer_connect_prompt repeats the slot check for that reason.
bool may_offer_prompt(const std::filesystem::path& root, const StatusSnapshot& snapshot,
                      const cn::ToolPresence& tool, std::uint64_t now) {
    const auto dir = sc::paths::connect_state_dir(root);
    if (tool_has_record(dir, tool.id())) return false;
    if (snapshot.phase == Phase::NeedsSetup) return false;
    if (!tool.is_installed()) return false;
    if (prompt_in_progress()) return false;
    if (!invitation_allows(cn::read_invitation(dir, tool.id()), now)) return false;
    if (tool.connect_obstacle()) return false;
    return tool.has_usable_model(prompt_connect_target(root, snapshot).serving);
}

OfferAnswer offer_connect_prompt(App& app, std::string_view tool_id) {
    const auto snapshot = app.ui().status();
    const cn::ToolIntegration* tool = prompt_integration(tool_id);
    if (!tool) return OfferAnswer::NotOffered;
    if (prompt_is_busy(app)) return OfferAnswer::Busy;
    const std::uint64_t now = now_seconds();
    const auto root = app.ui().root;
    if (!may_offer_prompt(root, snapshot, *tool, now)) return OfferAnswer::NotOffered;
    const auto dir = sc::paths::connect_state_dir(root);
    // Looked up before the lock: the host check reads the process table.
    std::optional<std::string> host = tool->host_app_running();
    {
        auto& slot = prompt_slot();
        std::lock_guard lock(slot.mu);
        const bool window = bubble::bubble_is_open(windows::kConnectPromptLabel);
        if (slot.prompt && (window || step_in_progress(slot.prompt->step))) return OfferAnswer::Busy;
        // Taken before the slot is filled: when the store fails or refuses, no prompt appears, so
        // none is shown without its invitation recorded.
        auto taken = cn::take_invitation(dir, tool->id(), now);
        if (!taken) {
            log_offer_not_recorded(tool->id(), taken.error());
            return OfferAnswer::NotOffered;
        }
        if (!*taken) return OfferAnswer::NotOffered;
        ConnectPrompt fresh;
        fresh.app = std::string(tool->id());
        fresh.host = std::move(host);
        slot.prompt = std::move(fresh);
    }
    bubble::show_connect_prompt(app);
    return OfferAnswer::Shown;
}

void watch_pass(App& app, AppStartMemory& memory) {
    const auto snapshot = app.ui().status();
    const auto root = app.ui().root;
    for (const cn::ToolIntegration* tool : cn::all_integrations()) {
        if (!prompt_integration(tool->id())) continue;
        if (prompt_is_busy(app)) return;
        const std::string id(tool->id());
        auto& previous = memory[id];
        if (!may_offer_prompt(root, snapshot, *tool, now_seconds())) {
            // Forgetting the list means the next allowed pass only takes a new one, so an app
            // started while offers weren't allowed isn't taken for a fresh start.
            previous.reset();
            continue;
        }
        std::vector<std::uint32_t> current = tool->running_processes();
        // The first list is only a baseline, so apps already running cause no offer. An empty list
        // is kept too, and the next process then counts as a start.
        if (!previous || current.empty()) {
            previous = std::move(current);
            continue;
        }
        // From {10, 11} to {11, 15} the new 15 is a start; from {10, 11} to {11} nothing is.
        const bool started = std::any_of(current.begin(), current.end(), [&](std::uint32_t pid) {
            return std::find(previous->begin(), previous->end(), pid) == previous->end();
        });
        if (!started) {
            previous = std::move(current);
            continue;
        }
        LOG_DEBUG(kPromptTarget, "app started", {"app", id});
        // Busy: the start is seen again once the prompt is no longer in progress.
        if (offer_connect_prompt(app, id) == OfferAnswer::Busy) continue;
        // Kept after NotOffered as well, so one start leads to one try; on Busy the old list stays
        // and the same pid is new again in a later pass.
        previous = std::move(current);
    }
}

void watch_app_starts(App& app) {
    const auto period = app.settings().prompt.watch_period;
    AppStartMemory memory;
    for (bool first = true;; first = false) {
        if (!first && !prompt_sleep(period)) return;
        // No pass runs while busy, so the lists stay as they were and an app started meanwhile and
        // still running can be noticed afterwards.
        while (prompt_is_busy(app))
            if (!prompt_sleep(period)) return;
        watch_pass(app, memory);
    }
}

void start_app_start_watch(App& app) {
    // The thread keeps a bare pointer, so the App must outlive it; end_prompt_work waits for it to
    // finish.
    App* target = &app;
    (void)start_prompt_thread("app start watch", [target] { watch_app_starts(*target); });
}

}  // namespace tarnwick::ui::prompt
