/*
 * Carries out the connects and disconnects that the desktop and the command line ask for, and
 * words their results for each. The entry points at the end hand a lambda to run_app_change, which
 * puts AppChangeRun::start before it and finish after it; the lambda in turn calls
 * run_tool_connect or run_tool_change. What they share is the connect folder, with its journal
 * records, paused list, waiting changes and sessions, and the lock passed down as held stands for
 * the right to change it. Recovery comes before the tool's files are changed, and sessions and
 * last use are cleared only once that change has succeeded.
 */
#include "core/connect/change.hpp"

#include <algorithm>
#include <array>

#include "core/connect/app_sessions.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/listing.hpp"
#include "core/connect/paused.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/recovery.hpp"
#include "core/json/write.hpp"
#include "core/log/log.hpp"
#include "core/platform/known_folders.hpp"
#include "core/telemetry/analytics.hpp"

namespace strell_core::connect {

namespace fs = std::filesystem;

namespace {

constexpr const char* kChangeTarget = "strell_core::connect::change";
constexpr const char* kDesktopCommandsTarget = "tarnwick::ui::commands";

constexpr std::array<std::string_view, 3> kDesktopTools = {"claude", "codex", "opencode"};

// Has no line end: the command line adds its own, while the desktop hands the text on as one entry
// of info.
std::string stays_off_line(const ToolIdentity& tool) {
    return std::string(tool.label()) + " stays off when a model serves again.";
}

// Whether the journal holds a record of the tool; with `project`, one of
// that project's files. An error when the folder can't be listed.
Result<bool> has_connect_record(const fs::path& dir, const ToolFiles& tool,
                                const std::optional<fs::path>& project = std::nullopt) {
    auto records = read_journal_records(dir);
    if (!records) return unexpected(std::move(records).error());
    return std::any_of(records->begin(), records->end(), [&](const Record& r) {
        // Without a project, one record of the tool is enough. With one, the two are compared as
        // paths, not looked up on disk, so another spelling of the same folder doesn't match.
        return r.tool == tool.id() && (!project || tool.project_of(fs::path(r.path)) == *project);
    });
}

// Forgets the tool's sessions and its last use after its files changed.
Result<ChangeReport> after_tool_files_changed(const ToolIdentity& tool, const fs::path& dir,
                                              Result<ChangeReport> report, bool forget_sessions) {
    // A failed change passes straight through and leaves the sessions and the last use as they
    // were.
    if (!report) return report;
    // An error here takes the place of the successful report, and the last use is then not
    // cleared.
    if (forget_sessions)
        if (auto forgotten = forget_app_sessions(dir, tool.id()); !forgotten)
            return unexpected(std::move(forgotten).error());
    clear_app_last_use(dir, tool.id());
    return report;
}

}  // namespace

// The analytics get this code and not the error's text. A kind added to CoreErrorKind is counted
// as unknown until it has a case here.
std::string failure_code(const CoreError& error) {
    switch (error.kind()) {
        case CoreErrorKind::Io: return std::string(kConfigWriteFailed);
        case CoreErrorKind::Json: return std::string(kConfigUnreadable);
        case CoreErrorKind::Coded: return error.code();
        default: return std::string(kUnknownSanitised);
    }
}

// Goes by the rendered text, so the phrase has to survive any wrapping of the error, and the
// message and kUndoAlsoFailed must be reworded together.
bool describe_undo_failure(const CoreError& error) {
    return error.to_string().find(kUndoAlsoFailed) != std::string::npos;
}

// Warnings go last: two notes and one warning give three notes, the warning third. The report's
// `done` lines are not carried over.
ConnectOutcome outcome_from_report(ChangeReport report) {
    ConnectOutcome out{std::move(report.next), std::move(report.notes)};
    std::move(report.warnings.begin(), report.warnings.end(), std::back_inserter(out.notes));
    return out;
}

Result<AppChangeRun> AppChangeRun::start(const fs::path& connect_dir, std::string_view app, ChangeAction action,
                                         ChangeOrigin origin) {
    auto lock = ConnectRecordsLock::take(connect_dir);
    if (!lock) return unexpected(std::move(lock).error());
    // The lock moves into the run, so it is held until the run is destroyed, after finish. The
    // operation is made once here, which gives the requested and the resolved record the same id.
    AppChangeRun run(std::move(*lock), connect_dir, std::string(app),
                     state::Operation{telemetry::new_event_id(), action, origin});
    queue_app_change(run.dir_, new_app_change(run.operation_, run.app_, StepRequested{}));
    // What the change reads (its records, the paused list) is as the last
    // change left it, not as a change cut short did.
    recover_cut_short_changes(run.lock_, run.dir_);
    // Read after recovery, so that whatever recovery did to the waiting changes isn't put down to
    // this change when finish compares the lists.
    run.before_ = load_pending_changes(run.dir_);
    return run;
}

// Ends the run in one of two ways: with a resolved record queued here, or with a waiting change
// tagged with the operation, which is resolved later. The lock is still held, so the lists
// compared differ by what happened during this run.
void AppChangeRun::finish(const CoreError* error) {
    const std::vector<state::Pending> after = load_pending_changes(dir_);
    queue_cancelled_changes(dir_, before_, after);
    // Stays empty when a new waiting change was tagged, and then no resolved record is queued
    // below.
    std::optional<StepResolved> resolution;
    if (error) {
        resolution = StepResolved{ChangeOutcome::Failed, failure_code(*error)};
    } else {
        // The ids from before the change let the tagging tell its new waiting changes from older
        // ones. With "a" waiting before and "a" and "b" after, only "b" is new.
        std::vector<std::string> before_ids;
        for (const state::Pending& p : before_) before_ids.push_back(p.id);
        auto marked = tag_new_waiting_changes(dir_, app_, before_ids, operation_);
        if (!marked) {
            LOG_DEBUG(kChangeTarget, "waiting change not marked for the analytics",
                      {"error", marked.error().to_string()});
            // The change itself went through, but without the tag a waiting change can't be tied
            // to this operation later, so the operation is closed now, with the code of the
            // tagging error. The caller still gets the change's own result.
            resolution = StepResolved{ChangeOutcome::Cancelled, failure_code(marked.error())};
        } else if (!*marked) {
            // Nothing new is waiting, so the change is complete as it stands.
            resolution = StepResolved{ChangeOutcome::Applied, std::nullopt};
        }
    }
    if (resolution) queue_app_change(dir_, new_app_change(operation_, app_, *resolution));
}

Result<ChangeReport> run_tool_connect(const ConnectRecordsLock& held, const ToolConnection& tool,
                                      const fs::path& connect_dir, const ServingNow& serving,
                                      const ConnectOptions& options) {
    // Inside a run this follows the recovery done by start. It is repeated so that a caller that
    // holds only the lock also begins from settled records.
    recover_cut_short_changes(held, connect_dir);
    return after_tool_files_changed(tool, connect_dir, tool.connect(held, connect_dir, serving, options), true);
}

Result<ChangeReport> run_tool_change(const ConnectRecordsLock& held, const ToolConnection& tool,
                                     const fs::path& connect_dir, const std::optional<fs::path>& project,
                                     bool apply_now) {
    recover_cut_short_changes(held, connect_dir);
    // Sessions are forgotten by tool id alone, so doing it for one project would also lose those
    // of the tool's other projects. The last use is cleared in both cases.
    return after_tool_files_changed(tool, connect_dir, tool.disconnect(held, connect_dir, project, apply_now),
                                    !project.has_value());
}

Result<ChangeReport> disconnect_tool_files(const ConnectRecordsLock& held, const fs::path& connect_dir,
                                           const ToolIdentity& tool, const fs::path& file) {
    // Filled by put_config_back with the user's values that were lost in putting the settings
    // back. They are shown only in the KeysPutBack line.
    std::vector<ReplacedValue> replaced;
    auto put_back = put_config_back(held, connect_dir, tool.id(), file, &replaced);
    if (!put_back) return unexpected(std::move(put_back).error());
    const std::string label(tool.label());
    const std::string shown = platform::display_path(file);
    // The values of the user's that went with the settings are named.
    std::string kept = "your other edits are kept";
    // For a key `limit` where the user had 7, this adds "limit is 5 again, not your 7" when 5 was
    // put back, or "limit is taken out again, your 7 with it" when nothing was.
    for (const ReplacedValue& r : replaced)
        kept += "; " + r.key +
                (r.now ? " is " + json::to_text(*r.now) + " again, not your " + json::to_text(r.was)
                       : " is taken out again, your " + json::to_text(r.was) + " with it");
    std::string line;
    // There is no default, so a value added to PutBack needs its own case or the report gets an
    // empty line. NoRecord counts as success and only says so.
    switch (*put_back) {
        case PutBack::Restored: line = "Disconnected " + label + ": restored " + shown + "."; break;
        case PutBack::Removed:
            line = "Disconnected " + label + ": removed " + shown + " (it didn't exist before connect).";
            break;
        case PutBack::KeysPutBack:
            line = "Disconnected " + label + ": removed the Tarnwick Strell settings from " + shown + " (" + kept + ").";
            break;
        case PutBack::NoRecord: line = label + " isn't connected through " + shown + "."; break;
    }
    ChangeReport report;
    report.done.push_back(std::move(line));
    return report;
}

// The list is checked first, so a tool that has an integration but isn't offered on the desktop
// gives nullptr as well.
const ToolIntegration* desktop_tool(std::string_view id) {
    if (std::find(kDesktopTools.begin(), kDesktopTools.end(), id) == kDesktopTools.end()) return nullptr;
    return integration_for_tool(id);
}

// Both checks come before run_app_change, so an unknown app or an obstacle takes no lock and
// leaves no requested record.
Result<ConnectOutcome> connect_from_desktop(const fs::path& connect_dir, std::string_view tool_id,
                                            const ServingNow& serving, const ConnectOptions& options) {
    const ToolIntegration* tool = desktop_tool(tool_id);
    if (!tool) return unexpected(CoreError::other("unknown app " + std::string(tool_id)));
    if (auto obstacle = tool->connect_obstacle()) return unexpected(std::move(*obstacle));
    // Has to be known before the run, because start already records it in the request.
    const ChangeAction action = connect_action_for(connect_dir, tool->id(), options.model);
    return run_app_change(connect_dir, tool->id(), action, ChangeOrigin::Desktop,
                          [&](const ConnectRecordsLock& held) -> Result<ConnectOutcome> {
        auto report = run_tool_connect(held, *tool, connect_dir, serving, options);
        // Returned and not handled here, so that run_app_change sees the error and finish records
        // the failure.
        if (!report) return unexpected(std::move(report).error());
        return outcome_from_report(std::move(*report));
    });
}

// Gives back the whole report, with `done` and the warnings still apart, where the desktop path
// folds it into a ConnectOutcome.
Result<ChangeReport> connect_from_cli(const ToolConnection& tool, const fs::path& connect_dir,
                                      const ServingNow& serving, const ConnectOptions& options) {
    const ChangeAction action = connect_action_for(connect_dir, tool.id(), options.model);
    return run_app_change(connect_dir, tool.id(), action, ChangeOrigin::Cli,
                          [&](const ConnectRecordsLock& held) {
                              return run_tool_connect(held, tool, connect_dir, serving, options);
                          });
}

Result<ConnectOutcome> disconnect_from_desktop(const ToolIntegration& tool, const fs::path& connect_dir) {
    return run_app_change(connect_dir, tool.id(), ChangeAction::Disconnect, ChangeOrigin::Desktop,
                          [&](const ConnectRecordsLock& held) -> Result<ConnectOutcome> {
                              // Asked before the paused list is touched, so a folder that can't be
                              // listed leaves the app's entry in place.
                              auto connected = has_connect_record(connect_dir, tool);
                              if (!connected) return unexpected(std::move(connected).error());
                              auto unlisted = forget_paused_app(held, connect_dir, tool.id());
                              if (!unlisted) return unexpected(std::move(unlisted).error());
                              // Only an app that was paused and has no record stops here, as there
                              // are no files to put back. A paused app with a record, and an app
                              // that wasn't paused, go on to the real disconnect.
                              if (*unlisted && !*connected) {
                                  LOG_INFO(kDesktopCommandsTarget, "app stays off when a model serves again",
                                           {"app", tool.id()});
                                  return ConnectOutcome{{stays_off_line(tool)}, {}};
                              }
                              auto report = run_tool_change(held, tool, connect_dir, std::nullopt, false);
                              if (!report) return unexpected(std::move(report).error());
                              return outcome_from_report(std::move(*report));
                          });
}

Result<void> disconnect_from_cli(const ToolIntegration& tool, const fs::path& connect_dir,
                                 const std::optional<fs::path>& project, std::ostream& out, std::ostream& err,
                                 bool for_uninstall) {
    return run_app_change(connect_dir, tool.id(), ChangeAction::Disconnect, ChangeOrigin::Cli,
                          [&](const ConnectRecordsLock& held) -> Result<void> {
        // An app the user disconnects while it is off stays off, the one
        // project's connection as well as the whole app's.
        auto unlisted = forget_paused_app(held, connect_dir, tool.id(), project);
        if (!unlisted) return unexpected(std::move(unlisted).error());
        if (*unlisted) {
            // Narrowed to the same project, so a record of another project doesn't count as this
            // one's connection.
            auto connected = has_connect_record(connect_dir, tool, project);
            if (!connected) return unexpected(std::move(connected).error());
            if (!*connected) {
                if (!for_uninstall) out << stays_off_line(tool) << '\n';
                // An empty success, so finish treats the run like any other change that went
                // through.
                return {};
            }
        }
        auto report = run_tool_change(held, tool, connect_dir, project, false);
        if (!report) return unexpected(std::move(report).error());
        // Printed inside the run, before finish and while the lock is held. On a failure nothing
        // is printed here and the error goes to the caller.
        print_change_outcome(*report, out, err);
        return {};
    });
}

// Each call is a run of its own, so with several tools the lock is taken and a request recorded
// per tool, and one tool's failure is recorded apart from the others.
Result<ChangeReport> disconnect_each_from_cli(const ToolConnection& tool, const fs::path& connect_dir,
                                             const std::optional<fs::path>& project, bool apply_now) {
    return run_app_change(connect_dir, tool.id(), ChangeAction::Disconnect, ChangeOrigin::Cli,
                          [&](const ConnectRecordsLock& held) {
                              return run_tool_change(held, tool, connect_dir, project, apply_now);
                          });
}

}  // namespace strell_core::connect
