/*
 * Walks the list of waiting changes and carries out those that are ready. A walk reads the list
 * once without locks, then puts each change through gates in a fixed order: known tool, usable
 * model, due for a check, app closed. A connect or disconnect that passes goes to the locked step,
 * which reads the list again and trusts only what it finds there. The public walks share this one
 * path and differ only in their limits: none, a schedule of next checks, or a single tool.
 */
#include "core/connect/waiting.hpp"

#include <algorithm>
#include <cstdint>
#include <variant>

#include "core/connect/app_change.hpp"
#include "core/connect/connect_lock.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/untick.hpp"
#include "core/log/log.hpp"
#include "core/base/overload.hpp"
#include "core/settings/paths.hpp"

namespace strell_core::connect {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

namespace {

constexpr std::string_view kWaitingTarget = "strell_core::connect";

// What limits one walk beyond the shared rules.
struct WalkLimits {
    // Null means no pacing: each change is asked about on every walk, and `start` is not read.
    NextChecks* schedule = nullptr;
    steady_clock::time_point start{};
    // A view, so the caller's text must outlive the walk.
    std::optional<std::string_view> only_tool;
};

bool serves(const ServingNow& serving, std::string_view name) {
    return std::any_of(serving.models.begin(), serving.models.end(),
                       [&](const ServingModel& m) { return m.name == name; });
}

// A disconnect needs no model; anything else needs one for the tool, and a
// connect to a named model needs that very one.
bool may_go_ahead(const state::Pending& change, const ToolPresence& tool, const ServingNow& serving) {
    return std::visit(Overload{
                          [](const state::PendingDisconnect&) { return true; },
                          [&](const state::PendingUpdate&) { return tool.has_usable_model(serving); },
                          [&](const state::PendingConnect& c) {
                              // The name compared here has already been through
                              // substitute_route_model, so a connect moved to the policy route is
                              // checked against the route's name. With no serving models, a
                              // connect to a named model never passes.
                              if (c.model && !serves(serving, *c.model)) return false;
                              return tool.has_usable_model(serving);
                          },
                      },
                      change.change);
}

// Not a pure question: a yes under a schedule also books the next check. The tool filter comes
// first so that changes of other tools keep their slot, and the booking happens before the app is
// asked, so a change whose app is still open, or that fails, waits a full interval too.
bool due_now(const state::Pending& change, const ToolWaitingChanges& tool, const WalkLimits& limits) {
    if (limits.only_tool && change.tool != *limits.only_tool) return false;
    if (!limits.schedule) return true;
    const std::string key = waiting_change_key(change);
    if (!waiting_change_due(*limits.schedule, key, limits.start)) return false;
    (*limits.schedule)[key] = limits.start + waiting_recheck_interval(tool, change);
    return true;
}

// Several waiting changes can belong to one operation, matched by its id; changes without an
// operation never count.
bool same_operation_left(const std::vector<state::Pending>& list, const state::Operation& operation) {
    return std::any_of(list.begin(), list.end(),
                       [&](const state::Pending& p) { return p.operation && p.operation->id == operation.id; });
}

void log_not_applied(std::string_view tool, const CoreError& error) {
    LOG_WARN(kWaitingTarget, "waiting change not applied", {"tool", tool}, {"error", error.to_string()});
}

// Skipped lets the walk go on to the next change, while StopWalk ends it without an error.
enum class Carried : std::uint8_t { Done, Skipped, StopWalk };

// Carries one ready connect or disconnect out under both locks.
Result<Carried> carry_out(const fs::path& dir, const ServingNow& serving, const ToolWaitingChanges& tool,
                          const state::Pending& change) {
    // Declared in lock order, so pending.lock goes first and connect.lock last.
    auto records_lock = ConnectRecordsLock::take(dir);
    if (!records_lock) return unexpected(std::move(records_lock).error());
    // Asked only once connect.lock is held: the shutdown marks the folder under that same lock, so
    // the mark can't appear between this test and the work below.
    if (unticked_for_shutdown(dir)) return Carried::StopWalk;
    auto pending_lock = lock_pending(dir);
    if (!pending_lock) return unexpected(std::move(pending_lock).error());

    std::vector<state::Pending> list = load_pending_changes(dir);
    const auto stored = std::find_if(list.begin(), list.end(), [&](const state::Pending& p) { return p.id == change.id; });
    // Another process carried it out or cancelled it meanwhile.
    if (stored == list.end()) return Carried::Skipped;
    // Copied out because the erase below invalidates `stored`.
    const std::optional<state::Operation> operation = stored->operation;

    if (auto applied = tool.apply_waiting_change(*records_lock, dir, serving, change); !applied) {
        log_not_applied(change.tool, applied.error());
        return Carried::Skipped;
    }
    // The entry goes only after the tool has applied it, so a run cut short in between finds it
    // still waiting and carries it out again.
    std::erase_if(list, [&](const state::Pending& p) { return p.id == change.id; });
    if (auto saved = save_pending_changes(dir, list); !saved) return unexpected(std::move(saved).error());
    // The list no longer holds this change, so of an operation with three waiting changes only the
    // last one to leave queues the outcome.
    if (operation && !same_operation_left(list, *operation))
        queue_app_change(dir, new_app_change(*operation, change.tool, StepResolved{ChangeOutcome::Applied, {}}));
    LOG_INFO(kWaitingTarget, "applied once its app closed", {"tool", change.tool});
    return Carried::Done;
}

Result<std::vector<state::Pending>> walk(const fs::path& dir, const ServingNow& serving, const WalkLimits& limits) {
    std::vector<state::Pending> out;
    // Iterates over a snapshot: changes added during the walk wait for the next one.
    for (const state::Pending& snapshot : load_pending_changes(dir)) {
        const state::Pending change = substitute_route_model(snapshot, serving.models);
        const ToolIntegration* tool = integration_for_tool(change.tool);
        if (!tool) {
            // An app the agent only recognises has nothing to carry out.
            const std::string ids[] = {change.id};
            if (auto removed = remove_waiting_changes(dir, ids); !removed)
                return unexpected(std::move(removed).error());
            continue;
        }
        // The order matters: a change without a usable model must not use up its scheduled check,
        // and the app question, the costly one, comes last.
        if (!may_go_ahead(change, *tool, serving)) continue;
        if (!due_now(change, *tool, limits)) continue;
        if (!waiting_app_closed(change, *tool, dir)) continue;
        if (std::holds_alternative<state::PendingUpdate>(change.change)) {
            out.push_back(change);
            continue;
        }
        auto carried = carry_out(dir, serving, *tool, change);
        // An error drops the entries collected so far from the result, though their changes remain
        // carried out.
        if (!carried) return unexpected(std::move(carried).error());
        if (*carried == Carried::StopWalk) break;
        if (*carried == Carried::Done) out.push_back(change);
    }
    return out;
}

}  // namespace

// The change's id is left out, so a new change for the same tool, part and folder inherits the
// next check already booked. Without part and folder, "codex" gives "codex//".
std::string waiting_change_key(const state::Pending& change) {
    return change.tool + "/" + change.part.value_or("") + "/" +
           (change.dir ? fs::path(*change.dir).string() : std::string());
}

bool waiting_change_due(const NextChecks& schedule, std::string_view key, steady_clock::time_point now) {
    const auto next = schedule.find(key);
    if (next == schedule.end()) return true;
    // With a check at second 100 and an interval of 5, the next is booked for 105; a walk starting
    // at 104 already counts as due, one at 103 doesn't.
    return now + std::chrono::seconds(1) >= next->second;
}

std::chrono::seconds waiting_recheck_interval(const ToolWaitingChanges& tool, const state::Pending& change) {
    return change.part ? tool.recheck_interval(*change.part) : kDefaultRecheckInterval;
}

state::Pending substitute_route_model(state::Pending change, std::span<const ServingModel> serving) {
    auto* connect = std::get_if<state::PendingConnect>(&change.change);
    // Only a sole serving entry that is the policy route replaces the name; a connect that names
    // no model keeps none.
    if (connect && connect->model && serving.size() == 1 && serving.front().is_policy_route)
        connect->model = serving.front().name;
    return change;
}

bool waiting_app_closed(const state::Pending& change, const ToolWaitingChanges& tool, const fs::path& connect_dir) {
    if (!change.part) return true;
    if (!change.dir) return tool.part_idle(connect_dir, *change.part);
    return tool.part_idle_for(connect_dir, *change.part, fs::path(*change.dir) / "settings.json");
}

Result<std::vector<state::Pending>> apply_waiting_changes(const fs::path& connect_dir, const ServingNow& serving) {
    return walk(connect_dir, serving, WalkLimits{});
}

Result<std::vector<state::Pending>> apply_waiting_changes_paced(const fs::path& connect_dir, const ServingNow& serving,
                                                                NextChecks& schedule,
                                                                steady_clock::time_point start) {
    return walk(connect_dir, serving, WalkLimits{&schedule, start, std::nullopt});
}

Result<bool> apply_waiting_changes_of_tool(const fs::path& connect_dir, const ServingNow& serving,
                                           std::string_view tool) {
    auto out = walk(connect_dir, serving, WalkLimits{nullptr, {}, tool});
    if (!out) return unexpected(std::move(out).error());
    // A ready update counts as well, though it was only handed back and not carried out.
    return !out->empty();
}

Result<std::optional<std::chrono::seconds>> finish_disconnects_round(const fs::path& data_root) {
    const fs::path dir = paths::connect_state_dir(data_root);
    // Passes an empty serving state, as disconnects need no model.
    if (auto applied = apply_waiting_changes(dir, ServingNow{}); !applied)
        return unexpected(std::move(applied).error());
    std::optional<std::chrono::seconds> shortest;
    // Read again after the walk, so the interval reflects only what is still waiting: disconnects
    // with intervals of 30 and 5 seconds give 5.
    for (const state::Pending& change : load_pending_changes(dir)) {
        if (!std::holds_alternative<state::PendingDisconnect>(change.change)) continue;
        const ToolIntegration* tool = integration_for_tool(change.tool);
        if (!tool) continue;
        const auto interval = waiting_recheck_interval(*tool, change);
        if (!shortest || interval < *shortest) shortest = interval;
    }
    return shortest;
}

}  // namespace strell_core::connect
