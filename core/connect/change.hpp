#pragma once
// The one routine every connect, disconnect and change of model that a
// person starts runs through, from the command line or the desktop:
// run_app_change holds connect.lock for the whole change, records it for the
// usage analytics (requested, then resolved: applied, failed or cancelled,
// with a failure code), runs the change the caller hands it, and ties the
// change to the waiting change the tool may have left (which then resolves
// it later). The change's own result comes back untouched.
//
// The changes handed in get the run's hold on the lock, and are built on
// run_tool_connect and run_tool_change, which finish or undo changes cut
// short, run the tool's integration, and then forget the tool's sessions
// and its last use.
//
// Everything here is synchronous and blocks its thread: the command line's
// main thread, or the blocking pool for the desktop.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/connect/app_change.hpp"
#include "core/connect/connect_lock.hpp"
#include "core/connect/integration.hpp"
#include "core/base/error.hpp"

namespace strell_core::connect {

// The failure code of an error: I/O gives config_write_failed, JSON
// config_unreadable, a coded error its own code, anything else
// unknown_sanitised.
std::string failure_code(const CoreError& error);

// What the desktop's connect and disconnect commands give the page.
struct ConnectOutcome {
    std::vector<std::string> info;
    std::vector<std::string> notes;
    friend bool operator==(const ConnectOutcome&, const ConnectOutcome&) = default;
};

// A failed change whose undo failed too: its text says "putting things back
// also failed". The connect prompt then asks the user to look at the files.
bool describe_undo_failure(const CoreError& error);

// `info` is the report's `next`; `notes` its notes, then its warnings.
ConnectOutcome outcome_from_report(ChangeReport report);

// The bookkeeping of one run around the change itself; run_app_change is
// the only user.
class AppChangeRun {
public:
    // Takes connect.lock, queues the requested record and reads the waiting
    // changes as they stand. Fails with the lock's error, recording nothing.
    static Result<AppChangeRun> start(const std::filesystem::path& connect_dir, std::string_view app,
                                      ChangeAction action, ChangeOrigin origin);
    // After the change (`error`: how it failed, or nullptr): reports the
    // waiting changes it dropped and its own resolution, unless it left a
    // waiting change of its own.
    void finish(const CoreError* error);
    // The run's hold on connect.lock, for the change.
    const ConnectRecordsLock& held() const { return lock_; }

private:
    AppChangeRun(ConnectRecordsLock lock, std::filesystem::path dir, std::string app, state::Operation operation)
        : lock_(std::move(lock)), dir_(std::move(dir)), app_(std::move(app)), operation_(std::move(operation)) {}

    ConnectRecordsLock lock_;
    std::filesystem::path dir_;
    std::string app_;
    state::Operation operation_;  // the change's identity
    std::vector<state::Pending> before_;
};

// Sets the thread's app_change_running for a scope.
class AppChangeRunningScope {
public:
    AppChangeRunningScope() : saved_(app_change_running()) { set_app_change_running(true); }
    ~AppChangeRunningScope() { set_app_change_running(saved_); }
    AppChangeRunningScope(const AppChangeRunningScope&) = delete;
    AppChangeRunningScope& operator=(const AppChangeRunningScope&) = delete;

private:
    bool saved_;
};

// Runs `change` (called once with the run's hold on connect.lock, returning
// a Result) as one app change of `app`. When connect.lock can't be had it
// returns the lock's error and `change` never runs. The lock and the flag
// are released on every way out, an exception included.
template <class Change>
std::invoke_result_t<Change&, const ConnectRecordsLock&> run_app_change(const std::filesystem::path& connect_dir,
                                                                        std::string_view app, ChangeAction action,
                                                                        ChangeOrigin origin, Change change) {
    auto run = AppChangeRun::start(connect_dir, app, action, origin);
    if (!run) return unexpected(std::move(run).error());
    std::invoke_result_t<Change&, const ConnectRecordsLock&> result = [&] {
        AppChangeRunningScope running;
        return change(run->held());
    }();
    run->finish(result ? nullptr : &result.error());
    return result;
}

// Connects (or points at another model) the tool: recovery first, then the
// integration's connect, then its sessions and last use are forgotten. A
// failure to forget the sessions fails the step, the files connected.
Result<ChangeReport> run_tool_connect(const ConnectRecordsLock& held, const ToolConnection& tool,
                                      const std::filesystem::path& connect_dir, const ServingNow& serving,
                                      const ConnectOptions& options);

// The same for a disconnect; the sessions are forgotten only for a
// disconnect of the whole tool (no project). Called directly (without a
// run) by the connect prompt and the agent's check of sessions.
Result<ChangeReport> run_tool_change(const ConnectRecordsLock& held, const ToolConnection& tool,
                                     const std::filesystem::path& connect_dir,
                                     const std::optional<std::filesystem::path>& project, bool apply_now);

// Puts one of the tool's files back from its journal record; the report's
// `done` holds the line that says what happened.
Result<ChangeReport> disconnect_tool_files(const ConnectRecordsLock& held, const std::filesystem::path& connect_dir,
                                           const ToolIdentity& tool, const std::filesystem::path& file);

// The changes the command line and the desktop hand to the runner.

// The integration of a tool the desktop connects ("claude", "codex",
// "opencode", byte for byte); none for any other id.
const ToolIntegration* desktop_tool(std::string_view id);

// The desktop's connect_tool: only "claude", "codex" and "opencode"
// ("unknown app {}" otherwise), the tool's readiness first.
Result<ConnectOutcome> connect_from_desktop(const std::filesystem::path& connect_dir, std::string_view tool_id,
                                            const ServingNow& serving, const ConnectOptions& options);
// The command line's connect, recorded as the user's change; the caller prints
// the report it returns.
Result<ChangeReport> connect_from_cli(const ToolConnection& tool, const std::filesystem::path& connect_dir,
                                      const ServingNow& serving, const ConnectOptions& options);
// The desktop's disconnect_tool: a tool that is only on the list of apps to
// tick again is taken off it and stays off.
Result<ConnectOutcome> disconnect_from_desktop(const ToolIntegration& tool, const std::filesystem::path& connect_dir);
// The command line's disconnect of one app: prints what it did on `out` and
// `err`; with a project the list of apps to tick again isn't touched.
// `for_uninstall`: no model serves again, so an app that was only off while
// none served is forgotten without the line that says it stays off then.
Result<void> disconnect_from_cli(const ToolIntegration& tool, const std::filesystem::path& connect_dir,
                                 const std::optional<std::filesystem::path>& project, std::ostream& out,
                                 std::ostream& err, bool for_uninstall = false);
// One tool of `disconnect --all` (apply_now false) or `finish-disconnects`
// (apply_now true).
Result<ChangeReport> disconnect_each_from_cli(const ToolConnection& tool, const std::filesystem::path& connect_dir,
                                             const std::optional<std::filesystem::path>& project, bool apply_now);

}  // namespace strell_core::connect
