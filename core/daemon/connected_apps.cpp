/*
 * Does the work of keeping connected coding apps in line with the models being served, and the
 * small decisions about when to do it. The blocking jobs work on the connect state folder under
 * the data root and turn failures into log lines and result flags. For the sync,
 * connected_apps_sync_due compares the served list with the last recorded one,
 * sync_connected_apps_with_serving does the work, and note_connected_apps_sync must then record
 * the outcome, or the next round would find the same difference again. The waiting-changes job
 * hands its map of next checks in and out by value.
 */
#include "core/daemon/connected_apps.hpp"

#include <algorithm>
#include <variant>

#include "core/connect/app_sessions.hpp"
#include "core/connect/change.hpp"
#include "core/connect/claude_sessions.hpp"
#include "core/connect/connect_lock.hpp"
#include "core/connect/integration.hpp"
#include "core/connect/listing.hpp"
#include "core/connect/paused.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/serving_sync.hpp"
#include "core/connect/untick.hpp"
#include "core/daemon/telemetry/telemetry_step.hpp"
#include "core/settings/facts.hpp"
#include "core/log/log.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/process_helper.hpp"
#include "core/platform/process_lookup.hpp"
#include "core/platform/process.hpp"

namespace strell_core::daemon {

namespace fs = std::filesystem;
using connect::ServingModel;

namespace {

constexpr std::string_view kStopTarget = "strell_core::daemon";

// An empty model list still gets an address, so callers tell that nothing serves from the models
// alone.
connect::ServingNow serving_now(std::vector<ServingModel> models) {
    const auto port = facts::serve_port();
    return connect::ServingNow{std::move(models), "http://127.0.0.1:" + std::to_string(port)};
}

// A file as these jobs name it in their log lines: its name alone.
std::string file_field(const fs::path& file) { return platform::utf8_lossy(file.filename().native()); }

// The change's id plays no part: the parts compared here are worked out from files, which know no
// ids.
bool same_part(const connect::ToolPart& a, const state::Pending& change) {
    return a.tool == change.tool && a.part == change.part;
}

// The files of the report that didn't get their models now.
std::vector<fs::path> files_not_written(const connect::AppSyncReport& report) {
    // Waiting files count like failed ones, since neither holds the new models yet and their
    // updates must stay listed.
    std::vector<fs::path> files;
    for (const auto& f : report.failed) files.push_back(f.file);
    for (const auto& w : report.waiting) files.push_back(w.file);
    return files;
}

// Writes the models of the handled updates; the changes done are removed.
// True when a file was written or an update came out.
bool write_waiting_updates(const fs::path& dir, const connect::ServingNow& serving,
                           std::span<const state::Pending> handled) {
    // This brings the whole folder in line, not just the handled changes; those only decide which
    // entries are cleared afterwards.
    auto report = connect::sync_apps_to_serving(dir, serving);
    if (!report) {
        LOG_WARN(kMetricsTarget, "waiting updates not written; trying again", {"error", report.error().to_string()});
        return false;
    }
    // Pending changes name a tool and part, not a file, so the unwritten files are mapped back
    // through the connect records before the two can be compared.
    std::vector<connect::ToolPart> kept;
    const std::vector<fs::path> not_written = files_not_written(*report);
    if (auto records = connect::list_connect_records(dir))
        kept = connect::tools_of_files(*records, not_written, {});
    for (const auto& f : report->failed)
        LOG_WARN(kMetricsTarget, "waiting update not written; trying again", {"file", file_field(f.file)},
                 {"error", f.error.to_string()});

    // With handled updates for A and B and a disconnect for C, and B's file failed, only A's id
    // lands here: B is kept and C isn't an update.
    std::vector<std::string> done;
    for (const state::Pending& change : handled) {
        if (!std::holds_alternative<state::PendingUpdate>(change.change)) continue;
        const bool waits_on = std::any_of(kept.begin(), kept.end(),
                                          [&](const connect::ToolPart& k) { return same_part(k, change); });
        if (!waits_on) done.push_back(change.id);
    }
    // A failed removal is only logged; the return value still counts these updates as done.
    if (auto removed = connect::remove_waiting_changes(dir, done); !removed)
        LOG_WARN(kMetricsTarget, "waiting updates not cleared", {"error", removed.error().to_string()});
    return !report->applied.empty() || !done.empty();
}

// A pid can be reused, so the start time must match too when one was recorded: pid 4120 recorded
// with start 100 but now found with start 900 is another process. Without a recorded start the pid
// alone decides.
bool process_still_runs(const platform::Proc& recorded) {
    const auto found = platform::find_process(recorded.pid);
    return found && (!recorded.started || found->started == *recorded.started);
}

// An app with no recorded processes counts as ended, because none_of is true for an empty list.
// The sessions lock covers the loading and the process lookups, and is released before the caller
// acts on the names.
std::vector<std::string> ended_session_apps(const fs::path& dir) {
    std::vector<std::string> ended;
    std::lock_guard hold(connect::app_sessions_lock());
    for (const state::AppSession& s : connect::load_app_sessions(dir))
        if (std::none_of(s.processes.begin(), s.processes.end(), process_still_runs)) ended.push_back(s.app);
    return ended;
}

}  // namespace

// ---- waiting app changes ----

void prune_next_checks(connect::NextChecks& next_checks, std::span<const state::Pending> waiting) {
    // With nothing waiting, this empties the whole map.
    std::erase_if(next_checks, [&](const auto& entry) {
        return std::none_of(waiting.begin(), waiting.end(),
                            [&](const state::Pending& p) { return connect::waiting_change_key(p) == entry.first; });
    });
}

bool waiting_change_due_now(const fs::path& connect_dir, const connect::NextChecks& next_checks,
                            runtime::Clock::SteadyTime now) {
    // The list is loaded afresh on each call, so changes added by others since the last tick are
    // seen.
    const std::vector<state::Pending> waiting = connect::load_pending_changes(connect_dir);
    return std::any_of(waiting.begin(), waiting.end(), [&](const state::Pending& p) {
        return connect::waiting_change_due(next_checks, connect::waiting_change_key(p), now);
    });
}

WaitingCheck check_waiting_app_changes(WaitingCheckInput input, const runtime::Clock& clock) {
    // The map is moved into the result first, so even the early return for a stop gives the caller
    // its map back.
    WaitingCheck out{std::move(input.next_checks), false};
    if (input.stop->load()) return out;
    const fs::path dir = paths::connect_state_dir(input.data_root);
    const std::int64_t unix_now = clock.unix_seconds();
    // A clock before 1970 is clamped to 0: cast directly, -1 would become 18446744073709551615 and
    // make the time look immensely late.
    if (auto aged = connect::expire_waiting_operations(dir, unix_now > 0 ? static_cast<std::uint64_t>(unix_now) : 0);
        !aged)
        LOG_DEBUG(kMetricsTarget, "waiting app changes not checked for their age", {"error", aged.error().to_string()});

    connect::with_claude_session_cache([&] {
        const auto start = clock.now();
        // Taken before anything is applied; the comparison below then reports a change even when
        // no handled entry does.
        const std::uint64_t generation = connect::session_check_generation();
        const connect::ServingNow serving =
            serving_now(input.in_step ? std::move(input.synced) : std::vector<ServingModel>{});
        std::vector<state::Pending> handled;
        if (auto applied = connect::apply_waiting_changes_paced(dir, serving, out.next_checks, start))
            handled = std::move(*applied);
        else
            LOG_WARN(kMetricsTarget, "waiting app changes not applied", {"error", applied.error().to_string()});

        // Updates are left out here because being handled doesn't mean their models are written;
        // write_waiting_updates reports on those.
        out.changed = std::any_of(handled.begin(), handled.end(), [](const state::Pending& p) {
            return !std::holds_alternative<state::PendingUpdate>(p.change);
        });
        if (!out.changed) out.changed = connect::session_check_generation() != generation;
        // The stop flag is read again since applying may have taken long. When it is set, the
        // handled updates are neither written nor cleared in this run.
        if (!handled.empty() && !input.stop->load())
            if (write_waiting_updates(dir, serving, handled)) out.changed = true;
    });
    // Loaded again because the steps above may have taken changes off the list.
    prune_next_checks(out.next_checks, connect::load_pending_changes(dir));
    return out;
}

// ---- following what serves ----

ConnectedAppsSync sync_connected_apps_with_serving(const fs::path& data_root, std::vector<ServingModel> served,
                                                   const std::atomic<bool>& stop) {
    ConnectedAppsSync out;
    if (stop.load()) return out;
    const fs::path dir = paths::connect_state_dir(data_root);
    const connect::ServingNow serving = serving_now(std::move(served));
    const bool serves = !serving.models.empty();
    connect::with_claude_session_cache([&] {
        // Pausing is settled before the models are written. A failure here marks the run as failed
        // but doesn't keep the model sync below from going ahead.
        if (auto followed = connect::sync_paused_with_serving(dir, serving)) {
            for (const connect::Paused& app : *followed)
                LOG_INFO(kMetricsTarget, serves ? "ticked again now Strell serves" : "unticked until a model serves",
                         {"tool", app.tool});
            out.changed = !followed->empty();
        } else {
            LOG_WARN(kMetricsTarget, "connected apps not updated to what serves",
                     {"error", followed.error().to_string()});
            out.failed = true;
        }
        // While nothing serves, paused apps are the expected state and need no later check.
        out.still_paused = serves && connect::any_paused_apps(dir);
        // This leaves only the lambda, so the flags set so far still reach the caller.
        if (stop.load()) return;
        auto report = connect::sync_apps_to_serving(dir, serving);
        if (!report) {
            LOG_WARN(kMetricsTarget, "connected tools not updated", {"error", report.error().to_string()});
            out.failed = true;
            return;
        }
        for (const auto& a : report->applied)
            LOG_INFO(kMetricsTarget, "updated a connected tool's models", {"file", file_field(a.file)});
        for (const auto& f : report->failed)
            LOG_WARN(kMetricsTarget, "connected tool not updated", {"file", file_field(f.file)},
                     {"error", f.error.to_string()});
        // A waiting file counts as a change but not as a failure, so it causes no retry by itself.
        // One waiting and one failed file set both flags.
        if (!report->applied.empty() || !report->waiting.empty()) out.changed = true;
        if (!report->failed.empty()) out.failed = true;
    });
    return out;
}

// Policy routes and models served from elsewhere are skipped. One local model loaded and one
// failed gives true (counted 1); a single failed one gives false (counted 0, local 1); no local
// model gives true.
bool engine_runs_every_serving_model(std::span<const ServingModel> served, const ModelRuntime& runtime) {
    std::size_t local = 0;
    std::size_t counted = 0;
    for (const ServingModel& m : served) {
        if (m.is_policy_route || !std::holds_alternative<connect::served_from::ThisDevice>(m.served_from)) continue;
        ++local;
        const auto entry = std::find_if(runtime.entries.begin(), runtime.entries.end(),
                                        [&](const auto& e) { return e.second.alias == m.name; });
        // A failed model is passed over so that it can't hold back the sync for the models that do
        // run.
        if (entry != runtime.entries.end() && entry->second.state == status::LoadState::Failed) continue;
        ++counted;
        if (entry == runtime.entries.end() || entry->second.state == status::LoadState::Starting) return false;
    }
    return counted > 0 || local == 0;
}

SyncStart connected_apps_sync_due(ConnectedAppsState& state, std::vector<ServingModel> served, bool engine_runs_all,
                                  runtime::Clock::SteadyTime now) {
    // Recorded before any early return, so the loop has the newest list even when no sync starts.
    state.last_seen = std::move(served);
    if (state.sync_run && !state.sync_run->done()) return SyncStart::Nothing;
    // The retry instant itself counts as due, and a retry goes ahead even when the list hasn't
    // changed.
    const bool retry_due = state.synced.next && now >= *state.synced.next;
    if (state.last_seen == state.synced.tools && !retry_due) return SyncStart::Nothing;
    // The recorded sync state isn't touched here, so the same difference brings the question back
    // next round.
    if (!engine_runs_all) {
        LOG_DEBUG(kMetricsTarget, "connected apps wait for the engine to run every serving model");
        return SyncStart::WaitForEngine;
    }
    return SyncStart::Start;
}

void note_connected_apps_sync(ConnectedAppsState& state, std::vector<ServingModel> served,
                              const ConnectedAppsSync& result, runtime::Clock::SteadyTime now) {
    // A run that hasn't finished keeps its handle, since connected_apps_sync_due relies on it to
    // avoid starting a second one.
    if (state.sync_run && state.sync_run->done()) state.sync_run.reset();
    // The list must be the one the finished run was given, not last_seen: models that changed
    // during the run then still differ and start another.
    record_fetch_result(state.synced, std::move(served), result.failed, result.still_paused, now);
}

// ---- session-only connections ----

bool check_app_sessions(const fs::path& data_root, std::chrono::milliseconds lock_limit) {
    const fs::path dir = paths::connect_state_dir(data_root);
    // With the error code given, a failed lookup doesn't throw and is treated like a missing file.
    std::error_code ec;
    // Nothing to check: no need to wait for the lock either.
    if (!fs::exists(dir / connect::kSessionsFile, ec)) return false;
    // Declared outside the block so that the lock outlives the deadline and stays held through the
    // disconnects.
    std::optional<connect::ConnectRecordsLock> lock;
    {
        // Only the wait for the lock is bounded: the disconnects take as
        // long as they take.
        platform::BlockingDeadlineScope deadline(std::chrono::steady_clock::now() + lock_limit);
        auto taken = connect::ConnectRecordsLock::take(dir);
        if (!taken) {
            LOG_DEBUG(kMetricsTarget, "session connections not checked", {"error", taken.error().to_string()});
            return false;
        }
        lock.emplace(std::move(*taken));
    }
    bool disconnected = false;
    // The sessions lock is taken inside this call while connect.lock is already held; keep that
    // order.
    for (const std::string& app : ended_session_apps(dir)) {
        const connect::ToolIntegration* tool = connect::integration_for_tool(app);
        // An app without an integration has nothing to disconnect, so its entry is dropped instead
        // of turning up at every check.
        if (!tool) {
            (void)connect::forget_app_sessions(dir, app);
            continue;
        }
        // The change runs under the lock already held. One app's failure doesn't stop the others.
        if (auto done = connect::run_tool_change(*lock, *tool, dir, std::nullopt, false); !done) {
            LOG_WARN(kMetricsTarget, "its session ended, but it wasn't disconnected; trying again", {"app", app},
                     {"error", done.error().to_string()});
            continue;
        }
        LOG_INFO(kMetricsTarget, "its session ended; disconnected", {"app", app});
        disconnected = true;
    }
    return disconnected;
}

// ---- the stop ----

void untick_for_stop(const fs::path& data_root, std::chrono::milliseconds lock_limit) {
    const fs::path dir = paths::connect_state_dir(data_root);
    // Unlike in the session check, this deadline stays in force for the whole untick, not just for
    // taking the lock.
    platform::BlockingDeadlineScope deadline(std::chrono::steady_clock::now() + lock_limit);
    auto unticked = connect::with_claude_session_cache([&] { return connect::untick_for_shutdown(dir); });
    if (!unticked) {
        LOG_WARN(kStopTarget, "connected apps not unticked", {"error", unticked.error().to_string()});
        return;
    }
    for (const connect::Paused& app : *unticked)
        LOG_INFO(kStopTarget, "unticked until Strell serves again", {"tool", app.tool});
}

// Other kinds of waiting change don't count, and an empty list gives false.
bool has_waiting_disconnect(const fs::path& connect_dir) {
    const std::vector<state::Pending> waiting = connect::load_pending_changes(connect_dir);
    return std::any_of(waiting.begin(), waiting.end(), [](const state::Pending& p) {
        return std::holds_alternative<state::PendingDisconnect>(p.change);
    });
}

}  // namespace strell_core::daemon
