/*
 * Undoes every connection, for the disconnect command and for an uninstall, and words what to do
 * about those that block an uninstall. The undo is one blocking job with a strict order: settle
 * interrupted changes, cancel waiting ones, disconnect the connected and the paused apps, put
 * leftover records back file by file under the lock, then report what had to be kept. A single
 * failure is warned about and counted so that the rest still goes ahead, and the counts decide the
 * result at the end. Failing to read the records or take the lock ends it at once.
 */
#include "app/connect/disconnect_all.hpp"

#include <algorithm>
#include <ostream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "app/connect/kept_files.hpp"
#include "core/connect/change.hpp"
#include "core/connect/codex_catalog.hpp"
#include "core/connect/config_helpers.hpp"
#include "core/connect/connect_lock.hpp"
#include "core/connect/connection_rows.hpp"
#include "core/connect/integration.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/listing.hpp"
#include "core/connect/paused.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/recovery.hpp"
#include "core/platform/known_folders.hpp"
#include "core/settings/paths.hpp"

namespace tarnwick::connect {

namespace fs = std::filesystem;
namespace sc = strell_core;
namespace cn = strell_core::connect;
using sc::Result;

namespace {

// What the undo couldn't do, counted by kind.
struct Problems {
    std::size_t cancels = 0;
    // Left out of the final total under uninstall, where the records of an app that failed are
    // tried again file by file and count as put-backs if that fails too.
    std::size_t disconnects = 0;
    std::size_t put_backs = 0;
    // This count and the next only decide whether "No apps are connected" may be printed; the
    // total goes by kept_apps.
    std::size_t kept_records = 0;
    std::size_t kept_changes = 0;
    // A set, so an app with both an unreadable record and an interrupted change counts once.
    std::set<std::string> kept_apps;  // the apps those kept files concern
};

// Step one: every waiting change goes, or says why it stays; the undo goes
// on either way, since under uninstall the journal goes next. True when one
// was cancelled.
bool cancel_every_waiting_change(const fs::path& dir, std::ostream& out, std::ostream& err, Problems& problems) {
    bool any = false;
    for (const sc::state::Pending& change : cn::load_pending_changes(dir)) {
        auto cancelled = cn::cancel_waiting_change(dir, change.tool);
        // There are three outcomes: an error is warned about and counted, true is announced, and
        // false passes silently because nothing was cancelled.
        if (!cancelled) {
            err << "warning: couldn't cancel the change waiting for " << change.tool << ": "
                << cancelled.error().to_string() << "\n";
            ++problems.cancels;
        } else if (*cancelled) {
            out << "Cancelled the change waiting for " << change.tool << ".\n";
            any = true;
        }
    }
    return any;
}

// The records to put back file by file: those of other app ids always, an
// app's own only under uninstall once its disconnect failed.
bool put_back_file_by_file(const cn::Record& record, bool for_uninstall, const std::vector<std::string>& failed) {
    if (!cn::find_tool_info(record.tool)) return true;
    // Outside an uninstall, a known app whose disconnect failed keeps its record, so the
    // disconnect can be tried again later.
    return for_uninstall && std::find(failed.begin(), failed.end(), record.tool) != failed.end();
}

// Puts back what the per-app disconnects didn't cover. A file that fails is counted and skipped;
// only a failure to take the lock or to list the records is returned as an error.
Result<void> undo_files_under_lock(const fs::path& dir, bool for_uninstall, const std::vector<std::string>& failed,
                                   std::ostream& out, std::ostream& err, Problems& problems) {
    // Held until the function returns, so it covers the listing, the put-backs and the folder
    // removal together.
    auto lock = cn::ConnectRecordsLock::take(dir);
    if (!lock) return sc::unexpected(std::move(lock).error());
    // Listed afresh under the lock, since the disconnects before this may have changed which
    // records are left.
    auto records = cn::list_connect_records(dir);
    if (!records) return sc::unexpected(std::move(records).error());
    // These point into the list above, which must stay alive and unchanged until the last loop is
    // done.
    std::vector<const cn::Record*> restored;
    // Warnings are held back so that they come out after the lines for what was disconnected.
    std::vector<std::string> lines;
    for (const cn::ListedRecord& listed : *records) {
        const cn::Record& record = listed.record;
        if (!put_back_file_by_file(record, for_uninstall, failed)) continue;
        auto put_back = cn::put_config_back(*lock, dir, record.tool, fs::path(record.path));
        if (put_back) {
            restored.push_back(&record);
        } else {
            lines.push_back("warning: couldn't disconnect " + record.tool + " (" +
                            sc::platform::display_path(record.path) + "): " + put_back.error().to_string() + "\n");
            ++problems.put_backs;
        }
    }
    // A separate pass, so no folder is considered until every file has had its turn. If two files
    // share a folder made for them, both have been dealt with by the time its removal is tried.
    // Records that failed are not in this list, so their folders are left alone.
    for (const cn::Record* record : restored) {
        const std::optional<fs::path> created =
            record->created_dir ? std::optional<fs::path>(*record->created_dir) : std::nullopt;
        cn::remove_created_dirs(fs::path(record->path), created);
    }
    for (const cn::Record* record : restored)
        out << "Disconnected " << record->tool << " (" << sc::platform::display_path(record->path) << ").\n";
    for (const std::string& line : lines) err << line;
    return {};
}

// Warns about each kept item by kind, and tells the reader what to check. It reads the folder as
// it stands after the undo, together with what recovery reported at the start.
void report_kept_files(const fs::path& dir, const cn::RecoveryReport& recovered, std::ostream& err,
                       Problems& problems) {
    for (const KeptForApp& kept : kept_by_app(dir, recovered)) {
        const std::string ours = joined_paths(kept.kept);
        // A kept list gets its note further down but isn't a connection that failed to be undone,
        // so it adds nothing to the counts.
        if (kept.kind != KeptKind::List) problems.kept_apps.insert(kept.app);
        switch (kept.kind) {
            case KeptKind::Record:
                err << "warning: couldn't undo " << kept.app << ": Strell's record of it can't be read, so it's kept ("
                    << ours << "); check that app's settings, then delete the record\n";
                ++problems.kept_records;
                break;
            case KeptKind::CutShort:
                err << "warning: " << cut_short_change(kept, kept.app) << ", so it's kept (" << ours
                    << "); that app may still point at Strell\n";
                ++problems.kept_changes;
                break;
            case KeptKind::Unsettled:
                err << "warning: " << cut_short_change(kept, kept.app) << ", so it's kept; "
                    << (kept.files.empty() ? "that app" : joined_paths(kept.files)) << " may still point at Strell\n";
                ++problems.kept_changes;
                break;
            case KeptKind::List: err << kept_list_note(kept); break;
        }
    }
}

// Settles changes cut short, saying which files it put back.
Result<std::vector<cn::ListedRecord>> settled_records(const fs::path& dir, cn::RecoveryReport& recovered,
                                                      std::ostream& out) {
    auto records = cn::list_settled_connect_records(dir, &recovered);
    // Printed before the caller checks the records, so files named in the report as put back are
    // announced even when the listing failed.
    for (const fs::path& file : recovered.put_back)
        out << "Put back " << sc::platform::display_path(file) << ", which a change cut short had left half done.\n";
    return records;
}

// The order keeps each step from undoing another: interrupted changes are settled before anything
// reads the records, and the file-by-file step comes after the disconnects because it needs to
// know which of them failed.
Result<void> disconnect_all_now(const fs::path& root, bool for_uninstall, std::ostream& out, std::ostream& err) {
    const fs::path dir = sc::paths::connect_state_dir(root);
    Problems problems;
    cn::RecoveryReport recovered;
    auto settled = settled_records(dir, recovered, out);
    if (!settled) return sc::unexpected(std::move(settled).error());
    const bool cancelled_any = cancel_every_waiting_change(dir, out, err, problems);

    // Read again after the cancelling. The settled list above only served to show that settling
    // worked.
    auto records = cn::list_connect_records(dir);
    if (!records) return sc::unexpected(std::move(records).error());
    std::vector<cn::ToolRow> rows;
    // No agent is asked here, so the models are passed as unknown; the rows are used just for
    // their tool, project and state.
    for (cn::ToolRow& row : cn::describe_tool_connections(root, *records, std::nullopt, {}))
        if (row.row_state != cn::RowState::NotConnected) rows.push_back(std::move(row));

    // Ids of the tools whose disconnect failed, looked up later to choose which records an
    // uninstall puts back file by file.
    std::vector<std::string> failed;
    // Shared by the three loops below, so connected and paused apps are undone and counted alike.
    // A failure is warned about and doesn't stop the loops.
    auto disconnect = [&](const cn::ToolIntegration& tool, const std::optional<fs::path>& project) {
        auto undone = cn::disconnect_from_cli(tool, dir, project, out, err, for_uninstall);
        if (undone) return;
        err << "warning: couldn't disconnect " << tool.label() << ": " << undone.error().to_string() << "\n";
        ++problems.disconnects;
        failed.emplace_back(tool.id());
    };
    for (const cn::ToolRow& row : rows) disconnect(*row.tool, row.project);
    // An app taken off the gateway while nothing served has no record, and
    // would otherwise be connected again once a model serves: the whole
    // app's connection, in the tools' order, then each project's. Each
    // disconnect forgets only its own entry, so the list read once holds.
    const std::vector<cn::Paused> paused = cn::load_paused(dir);
    bool unpaused_any = false;
    for (const cn::ToolIntegration* tool : cn::all_integrations()) {
        // Only a row for the whole app counts, since the first loop has then already disconnected
        // it. An app with just a project row and a pause for the whole app still needs its own
        // disconnect here.
        const bool whole_row = std::any_of(rows.begin(), rows.end(),
                                           [&](const cn::ToolRow& r) { return r.tool == tool && !r.project; });
        const bool whole_paused = std::any_of(paused.begin(), paused.end(), [&](const cn::Paused& p) {
            return p.tool == tool->id() && !p.project;
        });
        if (whole_row || !whole_paused) continue;
        unpaused_any = true;
        disconnect(*tool, std::nullopt);
    }
    for (const cn::Paused& entry : paused) {
        // Entries without a project were handled by the loop above, so they get a null tool and
        // are skipped, as are entries whose id has no integration.
        const cn::ToolIntegration* tool = entry.project ? cn::integration_for_tool(entry.tool) : nullptr;
        if (!tool) continue;
        unpaused_any = true;
        disconnect(*tool, fs::path(*entry.project));
    }

    if (for_uninstall)
        if (auto kept = cn::check_codex_catalog(dir)) out << *kept << "\n";

    // Without a folder there is no record to put back, and no lock to make one.
    std::error_code ec;
    // With the error_code overload a folder that can't be examined reads as not there, and the
    // step is skipped instead of throwing.
    if (fs::is_directory(dir, ec))
        if (auto undone = undo_files_under_lock(dir, for_uninstall, failed, out, err, problems); !undone) return undone;
    report_kept_files(dir, recovered, err, problems);

    // The records here are the list read before the disconnects, so a run that has just undone
    // something doesn't claim that nothing was connected. An uninstall never prints the line.
    if (rows.empty() && records->empty() && problems.kept_records == 0 && problems.kept_changes == 0 &&
        !cancelled_any && !unpaused_any && !for_uninstall)
        out << "No apps are connected.\n";

    // Kept files count an app at a time, as the uninstall counts them.
    const std::size_t total = problems.cancels + problems.put_backs + problems.kept_apps.size() +
                              (for_uninstall ? 0 : problems.disconnects);
    // With 1 failed cancel, 2 failed disconnects and 1 app with kept files, the total is 4 for the
    // command but 2 under uninstall, where the failed disconnects count only through files that
    // couldn't be put back.
    if (total > 0)
        return sc::unexpected(sc::CoreError::other(std::to_string(total) + " connection(s) couldn't be undone"));
    return {};
}

// Finds what would block an uninstall without cancelling or disconnecting anything, though
// settling interrupted changes can itself put files back.
Result<std::vector<KeptForApp>> connections_in_the_way_now(const fs::path& root, std::ostream& out,
                                                           std::ostream& err) {
    const fs::path dir = sc::paths::connect_state_dir(root);
    cn::RecoveryReport recovered;
    if (auto settled = settled_records(dir, recovered, out); !settled) return sc::unexpected(std::move(settled).error());
    std::vector<KeptForApp> in_the_way;
    for (KeptForApp& kept : kept_by_app(dir, recovered)) {
        // A kept list is only noted on stderr; the other kinds are handed to the caller as
        // obstacles.
        if (kept.kind != KeptKind::List) in_the_way.push_back(std::move(kept));
        else err << kept_list_note(kept);
    }
    return in_the_way;
}

// The app's name as people know it, and the file of its own to look at.
struct AppNamed {
    std::string label;
    std::string settings;
};

// An id with no integration still gets usable wording: the id itself as the label, and a general
// phrase in place of a settings location.
AppNamed app_named(const std::string& app) {
    if (const cn::ToolIntegration* tool = cn::integration_for_tool(app))
        return {std::string(tool->label()), tool->config_location(std::nullopt)};
    return {app, "that app's settings"};
}

// Words the advice by kind, because the kinds call for opposite handling: unreadable records and
// changes cut short may be deleted after a check, while the files of an unsettled change must be
// kept.
std::string way_out_for(const KeptForApp& kept) {
    const AppNamed named = app_named(kept.app);
    const std::string ours = joined_paths(kept.kept);
    // Ends in "delete " so that the first two cases can finish it with one file or several. The
    // unsettled case must not use it.
    const std::string check = ": check " + named.settings + ", take out what Strell put there if anything is, and delete ";
    switch (kept.kind) {
        case KeptKind::Record:
            return "Strell's record of its change to " + named.label + " can't be read (" + ours + ")" + check +
                   (kept.kept.size() == 1 ? "the record" : "the records");
        case KeptKind::CutShort:
            return cut_short_change(kept, named.label) + " (" + ours + ")" + check +
                   (kept.kept.size() == 1 ? "that file" : "those files");
        case KeptKind::Unsettled:
            // Its files hold the app's settings as they were: never to delete.
            return cut_short_change(kept, named.label) + ", so " +
                   (kept.files.empty() ? named.settings : joined_paths(kept.files)) +
                   " may still point at Strell: deal with that, and the uninstall puts it back (" + ours +
                   (kept.kept.size() == 1 ? " holds what was there before: keep it)"
                                          : " hold what was there before: keep them)");
        // connections_in_the_way_now leaves this kind out of its result; if one is passed in
        // anyway, it gets the plain label and paths below.
        case KeptKind::List: break;
    }
    return named.label + ": " + ours;
}

}  // namespace

// Joins the advice with "; " into one line with no closing punctuation; an empty list gives an
// empty string.
std::string way_out_of(const std::vector<KeptForApp>& in_the_way) {
    std::string text;
    for (const KeptForApp& kept : in_the_way) text += (text.empty() ? "" : "; ") + way_out_for(kept);
    return text;
}

boost::asio::awaitable<Result<std::vector<KeptForApp>>> connections_in_the_way(fs::path root, console::Console console,
                                                                               sc::runtime::BlockingPool& blocking) {
    // The job holds its own copies of the root and the console, so it doesn't depend on the
    // coroutine's parameters while it runs.
    auto job = [root, console] { return connections_in_the_way_now(root, console.out, console.err); };
    auto found = co_await blocking.run(std::move(job));
    console.out << std::flush;
    console.err << std::flush;
    co_return found;
}

// Entry point for both the command and the uninstall, which differ only in the flag passed
// through. Messages are written as the job goes along and flushed here whatever the result, so the
// warnings behind a failure are out before the caller gets the error.
boost::asio::awaitable<Result<void>> disconnect_all(fs::path root, bool for_uninstall, console::Console console,
                                                    sc::runtime::BlockingPool& blocking) {
    auto job = [root, for_uninstall, console] { return disconnect_all_now(root, for_uninstall, console.out, console.err); };
    auto undone = co_await blocking.run(std::move(job));
    console.out << std::flush;
    console.err << std::flush;
    co_return undone;
}

}  // namespace tarnwick::connect
