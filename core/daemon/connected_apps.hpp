#pragma once
// The agent's background jobs over the connected coding apps, and the state
// the main loop keeps for them:
//
// - check_waiting_app_changes carries out the waiting app changes whose app
//   has closed, on the housekeeping tick, paced by the loop's map of next
//   checks;
// - sync_connected_apps_with_serving follows what serves: it unticks the
//   apps while nothing serves, ticks them again once a model does, and
//   brings every connected tool's models in line; the telemetry step starts
//   it when the served models change or a retry is due;
// - check_app_sessions disconnects the apps connected for one session of
//   theirs once that session has ended;
// - untick_for_stop takes every app off at the agent's stop.
//
// The jobs themselves block (they read and write other programs' files and
// may start helper programs): they run on the blocking pool. The rest runs on
// the main loop's task.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/connect/serving_model.hpp"
#include "core/connect/waiting.hpp"
#include "core/daemon/api/requests.hpp"
#include "core/daemon/loop_helpers.hpp"
#include "core/daemon/serving/model_runtime.hpp"
#include "core/base/error.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/clock.hpp"

namespace strell_core::daemon {

struct ConnectedAppsSettings {
    // The connected-apps sync's waits for connect.lock end this long after it starts.
    std::chrono::milliseconds sync_lock_limit{60'000};
    // The session check waits this long for connect.lock, then tries at the next tick.
    std::chrono::milliseconds sessions_lock_limit{2'000};
    // At the stop: how long the running jobs are given, the untick's wait
    // for connect.lock, and the loop's wait for the untick.
    std::chrono::milliseconds stop_jobs_limit{3'000};
    std::chrono::milliseconds untick_lock_limit{7'000};
    std::chrono::milliseconds untick_limit{8'000};
};

// ---- a job the loop starts and collects on a later event ----

// The end of one job, written by the job's thread and read by the loop.
template <class T>
class JobEnd {
public:
    void finish(T value) {
        std::lock_guard lock(mu_);
        value_.emplace(std::move(value));
        done_ = true;
    }
    void fail(std::string error) {
        std::lock_guard lock(mu_);
        error_ = std::move(error);
        done_ = true;
    }
    bool done() const {
        std::lock_guard lock(mu_);
        return done_;
    }
    // Once done: the value, or the failure's text.
    Expected<T, std::string> take() {
        std::lock_guard lock(mu_);
        if (value_) return std::move(*value_);
        return unexpected(error_);
    }

private:
    mutable std::mutex mu_;
    bool done_ = false;
    std::optional<T> value_;
    std::string error_;
};

// ---- waiting app changes ----

struct WaitingCheck {
    connect::NextChecks next_checks;
    bool changed = false;  // connected apps changed
};

// What one run of the waiting-changes job is given.
struct WaitingCheckInput {
    std::filesystem::path data_root;
    // The models the connected apps were last brought in line with, and
    // whether what serves now is still that.
    std::vector<connect::ServingModel> synced;
    bool in_step = false;
    connect::NextChecks next_checks;
    std::shared_ptr<const std::atomic<bool>> stop;
};

// Blocking. Ages the waiting operations, carries out what may go ahead now
// (with no served models unless in step), writes the model-list updates that
// waited for an app to close and removes those done, then prunes the map of
// next checks to the changes still waiting. Never fails: each failure is
// logged and left for a later run.
WaitingCheck check_waiting_app_changes(WaitingCheckInput input, const runtime::Clock& clock = runtime::real_clock());

// True when some waiting change of the folder is due for a check (a missing
// or unreadable list holds none).
bool waiting_change_due_now(const std::filesystem::path& connect_dir, const connect::NextChecks& next_checks,
                            runtime::Clock::SteadyTime now);

// The keys of the map that name no change of `waiting` are dropped.
void prune_next_checks(connect::NextChecks& next_checks, std::span<const state::Pending> waiting);

// ---- following what serves ----

struct ConnectedAppsSync {
    bool changed = false;       // an app was unticked or ticked again, or a tool's models written or left waiting
    bool failed = false;        // retry with back-off
    bool still_paused = false;  // models serve and an app waits to be ticked again: check again later
    friend bool operator==(const ConnectedAppsSync&, const ConnectedAppsSync&) = default;
};

// Blocking. Unticks or ticks the connected apps again to follow what serves,
// then brings every connected tool's models in line with it. All false when
// the stop flag is set before it starts. Never fails.
ConnectedAppsSync sync_connected_apps_with_serving(const std::filesystem::path& data_root,
                                                   std::vector<connect::ServingModel> served,
                                                   const std::atomic<bool>& stop);

// True when the engine runs every model of this device that serves: each one
// whose load isn't failed is loading, loaded or idle; with every one failed,
// only when there is none.
bool engine_runs_every_serving_model(std::span<const connect::ServingModel> served, const ModelRuntime& runtime);

// What the main loop keeps for the connected-apps sync.
struct ConnectedAppsState {
    // The models last seen by the telemetry step.
    std::vector<connect::ServingModel> last_seen;
    // The models the apps were last brought in line with, the failed runs
    // in a row and the retry instant. None before the first run, so that the
    // first round brings them in line even when nothing serves: apps left
    // pointed at models by a run that ended without taking them off (a
    // crash, a kill) follow again.
    FetchSchedule<connect::ServingModel> synced;
    // The running sync, and the running waiting-changes job with the map of
    // next checks it will give back.
    std::shared_ptr<JobEnd<ConnectedAppsSync>> sync_run;
    std::shared_ptr<JobEnd<WaitingCheck>> waiting_run;
    connect::NextChecks next_checks;
    // The map the running job gives back is out of date: another process
    // changed the apps since it started, so every change is checked again.
    bool recheck_all = false;
    // Set when the agent begins to stop; the jobs read it.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

// One run of the sync as a task: the job on the blocking pool with its
// waits for connect.lock bounded by `lock_limit`, then its result (or, when
// the job threw, a failed run) to the main loop as ConnectedToolsUpdated.
struct SyncRun {
    runtime::BlockingPool* pool = nullptr;
    std::filesystem::path data_root;
    std::vector<connect::ServingModel> served;
    std::shared_ptr<const std::atomic<bool>> stop;
    std::optional<RequestSender> requests;  // the main loop's
    std::chrono::milliseconds lock_limit{60'000};
    std::function<ConnectedAppsSync(const std::filesystem::path&, std::vector<connect::ServingModel>,
                                    const std::atomic<bool>&)>
        job = sync_connected_apps_with_serving;
    std::shared_ptr<JobEnd<ConnectedAppsSync>> end;
};
boost::asio::awaitable<void> run_connected_apps_sync(SyncRun run);

// What the telemetry step decides for the sync this round.
enum class SyncStart : std::uint8_t { Nothing, WaitForEngine, Start };
SyncStart connected_apps_sync_due(ConnectedAppsState& state, std::vector<connect::ServingModel> served,
                                  bool engine_runs_all, runtime::Clock::SteadyTime now);

// A finished sync's result, kept by the loop.
void note_connected_apps_sync(ConnectedAppsState& state, std::vector<connect::ServingModel> served,
                              const ConnectedAppsSync& result, runtime::Clock::SteadyTime now);

// ---- session-only connections ----

// Blocking. Disconnects each app of sessions.json whose recorded processes
// have all ended and forgets apps that have nothing to disconnect; true when
// an app was disconnected. connect.lock is waited for at most `lock_limit`.
bool check_app_sessions(const std::filesystem::path& data_root, std::chrono::milliseconds lock_limit);

// ---- the stop ----

// Blocking. Unticks every connected app for the stop, waiting at most
// `lock_limit` for connect.lock, and logs each app taken off.
void untick_for_stop(const std::filesystem::path& data_root, std::chrono::milliseconds lock_limit);

// A disconnect waits in pending.json for its app to close.
bool has_waiting_disconnect(const std::filesystem::path& connect_dir);

}  // namespace strell_core::daemon
