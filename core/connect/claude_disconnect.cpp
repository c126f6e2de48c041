// The Claude integration's disconnect, its waiting changes and untick, and
// its texts; the connect side is in claude_integration.cpp.

#include <fmt/format.h>

#include <algorithm>

#include "core/connect/claude_code.hpp"
#include "core/connect/claude_desktop.hpp"
#include "core/connect/claude_integration.hpp"
#include "core/connect/claude_models.hpp"
#include "core/connect/listing.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/tool_executable.hpp"
#include "core/base/overload.hpp"
#include "core/platform/app_identity.hpp"
#include "core/platform/known_folders.hpp"

namespace strell_core::connect {

namespace fs = std::filesystem;

namespace {

// How long a waiting Claude Code change goes between checks; Claude Desktop's uses the default
// interval.
constexpr std::chrono::seconds kClaudeCodeRecheck{15};
// Has no closing full stop, like the waiting texts it is joined to by code_waiting_text.
constexpr std::string_view kSessionCheckFailedText =
    "Strell can't tell whether a Claude Code session is open, as `claude agents --json` failed; an older Claude Code "
    "doesn't have it";

// A change without a part compares unequal, so waiting_change_text words it as a Claude Code one.
bool is_desktop_part(const std::optional<std::string>& part) { return part == kClaudeDesktopPart; }

Result<void> save_part_disconnect(const fs::path& connect_dir, std::string_view part) {
    return save_waiting_change(connect_dir, new_part_change(kClaudeInfo.id, part, state::PendingDisconnect{}));
}

std::string desktop_waiting_text(const state::PendingChange& change, std::span<const ServingModel> models,
                                 const fs::path& connect_dir) {
    return std::visit(
        Overload{
            [](const state::PendingDisconnect&) {
                return std::string("Claude Desktop goes back to its own setup once you quit it");
            },
            [](const state::PendingUpdate&) {
                return std::string("Claude Desktop lists the models serving now once you quit and reopen it");
            },
            [&](const state::PendingConnect& c) {
                // When the records can't be read this counts as not connected yet, and the text
                // names the program instead of a model.
                if (!claude_desktop_recorded(connect_dir).value_or(false))
                    return fmt::format("Claude Desktop switches to {} once you quit it, from its menu or tray",
                                       platform::kProductName);
                if (models.empty()) return std::string("Claude Desktop takes up the change once you quit it, from its menu or tray");
                // Reached only with at least one model serving. If the change asks for A while
                // only B serves, the text still says the switch goes to A and adds that A isn't
                // serving now.
                if (c.model && !serving_model_named(models, *c.model))
                    return fmt::format(
                        "Claude Desktop switches to {} once you quit it, from its menu or tray, but {} isn't serving now",
                        *c.model, *c.model);
                return fmt::format("Claude Desktop switches to {} once you quit it, from its menu or tray",
                                   claude_model_label(models, c.model));
            },
        },
        change);
}

std::string code_waiting_text(const state::PendingChange& change, std::span<const ServingModel> models) {
    std::string text = std::visit(
        Overload{
            [](const state::PendingDisconnect&) {
                return fmt::format(
                    "Disconnect pending. Close all Claude Code sessions to apply; new sessions still use {} until then",
                    platform::kProductName);
            },
            [](const state::PendingUpdate&) {
                return std::string("Claude Code takes up the models serving now once no Claude Code session is open");
            },
            [&](const state::PendingConnect& c) { return claude_code_switch_text(models, c.model); },
        },
        change);
    // A failed check makes claude_code_sessions_closed answer no, so the change keeps waiting even
    // with no session open; the added sentence tells the user why.
    if (claude_session_check_failed()) text = fmt::format("{}. {}", text, kSessionCheckFailedText);
    return text;
}

}  // namespace

// Handles the two parts one after the other, Claude Code first. Each is either put back now or
// saved as a waiting disconnect, so one call can finish one part and leave the other pending. An
// error in the Claude Code part returns before Claude Desktop is looked at, and the report
// gathered so far is lost with it.
Result<ChangeReport> ClaudeIntegration::disconnect(const ConnectRecordsLock& held, const fs::path& connect_dir,
                                                   const std::optional<fs::path>&, bool apply_now) const {
    // Comes before a waiting disconnect is saved below, so that it can't cancel that one too. It
    // also keeps an earlier waiting connect from being applied after the disconnect. A failure
    // further down doesn't bring the cancelled change back.
    auto cancelled = cancel_waiting_change(connect_dir, id());
    if (!cancelled) return unexpected(std::move(cancelled).error());
    auto listing = list_connect_records(connect_dir);
    if (!listing) return unexpected(std::move(listing).error());
    const std::vector<ListedRecord> records = claude_records(*listing);

    ChangeReport report;
    // Nothing is connected, but a connect may still have been waiting; the text says which of the
    // two it was.
    if (records.empty()) {
        report.done.emplace_back(*cancelled ? "Cancelled Claude's waiting change; Claude isn't connected."
                                            : "Claude isn't connected.");
        return report;
    }
    // True asks for a Claude Code record and false for a Claude Desktop one, since both are listed
    // under the same tool.
    const auto any_of_part = [&](bool code) {
        return std::any_of(records.begin(), records.end(),
                           [&](const ListedRecord& r) { return is_claude_code_doc(r.written_doc) == code; });
    };

    if (any_of_part(true)) {
        if (apply_now) {
            // Asked before the put-back, which leaves no folder to ask about.
            const auto sessions = open_sessions_in_folders(connected_claude_code_folders(connect_dir));
            if (auto put = disconnect_claude_code_now(held, connect_dir, report); !put)
                return unexpected(std::move(put).error());
            // The notes are added only once the put-back has worked, though the sessions were
            // listed before it.
            add_session_restart_notes(sessions, report);
        } else if (claude_code_sessions_closed(connect_dir)) {
            if (auto put = disconnect_claude_code_now(held, connect_dir, report); !put)
                return unexpected(std::move(put).error());
        } else {
            // The settings file isn't touched here: the record stays, and new sessions go on using
            // the gateway until the saved change is applied.
            if (auto saved = save_part_disconnect(connect_dir, kClaudeCodePart); !saved)
                return unexpected(std::move(saved).error());
            report.next.push_back(fmt::format(
                "Disconnect pending. Close all Claude Code sessions to apply; new sessions still use {} until then.",
                platform::kProductName));
            note_session_check_failed(report);
        }
    }

    if (any_of_part(false)) {
        // With apply_now the process table isn't asked here; disconnect_claude_desktop_now looks
        // at it afterwards to decide on its warning.
        if (apply_now || !lookups_.desktop_may_be_running()) {
            if (auto put = disconnect_claude_desktop_now(held, connect_dir, report); !put)
                return unexpected(std::move(put).error());
        } else {
            if (auto saved = save_part_disconnect(connect_dir, kClaudeDesktopPart); !saved)
                return unexpected(std::move(saved).error());
            report.next.push_back(fmt::format(
                "Claude Desktop goes back to its own setup once you quit it; it stays on {} until then.",
                platform::kProductName));
        }
    }
    return report;
}

// Puts back the settings file of each Claude Code record, of which there can be several when more
// than one configuration folder was connected. It reads the records itself, so it sees them as
// they are now, and it doesn't ask about sessions. The first failure ends the loop; files already
// put back stay that way.
Result<void> disconnect_claude_code_now(const ConnectRecordsLock& held, const fs::path& connect_dir,
                                        ChangeReport& report) {
    auto listing = list_connect_records(connect_dir);
    if (!listing) return unexpected(std::move(listing).error());
    for (const ListedRecord& r : *listing) {
        if (r.record.tool != kClaudeInfo.id || !is_claude_code_doc(r.written_doc)) continue;
        auto put = put_back_claude_code_settings(held, connect_dir, r.record.path);
        if (!put) return unexpected(std::move(put).error());
        // A record that had gone by the time of the put-back is no failure, but it gets no line
        // either, as nothing was changed for it.
        if (*put != PutBack::NoRecord)
            report.done.push_back(fmt::format("Claude Code is back on its own settings in {}.",
                                              platform::display_path(fs::path(r.record.path))));
    }
    return {};
}

Result<void> ClaudeIntegration::disconnect_claude_desktop_now(const ConnectRecordsLock& held,
                                                              const fs::path& connect_dir,
                                                              ChangeReport& report) const {
    const auto paths = locate_claude_desktop();
    if (!paths) return unexpected(CoreError::other("no home folder"));
    auto removed = remove_claude_desktop_profile(held, connect_dir, *paths);
    if (!removed) return unexpected(std::move(removed).error());
    // The removal succeeds as a whole even when single records fail, so the failures are gathered
    // here into one error. By then the entry file and our traces in the index are already gone.
    if (!removed->failed.empty())
        return unexpected(CoreError::coded(
            std::string(kConfigWriteFailed),
            fmt::format("Claude Desktop couldn't be fully switched back ({})",
                        fmt::join(restore_failure_lines(removed->failed), "; "))));
    report.done.emplace_back("Claude Desktop is back to its regular sign-in.");
    // Looked up after the removal: a disconnect with apply_now gets here with the app possibly
    // open, and the app could then save its old settings over the ones put back.
    if (lookups_.desktop_may_be_running())
        report.warnings.push_back(fmt::format(
            "Claude Desktop is open, and saves its own settings when it quits; if it still opens on {}, choose the "
            "regular sign-in in Claude Desktop.",
            platform::kProductName));
    return {};
}

// The folders come from the records and from the waiting changes, so a connect that hasn't been
// applied yet counts too. When the records can't be listed, the waiting changes alone supply them.
std::vector<fs::path> connected_claude_code_folders(const fs::path& connect_dir) {
    auto listing = list_connect_records(connect_dir);
    const std::vector<state::Pending> waiting = load_pending_changes(connect_dir);
    std::vector<fs::path> folders =
        claude_code_config_dirs(listing ? std::span<const ListedRecord>(*listing) : std::span<const ListedRecord>(), waiting);
    // unique drops only neighbours that are equal, so the sort has to come first: B, A, B becomes
    // A, B, B and then A, B. A folder left in twice would have its sessions listed twice.
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    return folders;
}

std::optional<std::vector<Session>> open_sessions_in_folders(std::span<const fs::path> folders) {
    // Without Claude Code no session of it can be open.
    if (!find_tool_executable(kClaudeCodeExecutable)) return std::vector<Session>{};
    // Without a known folder the question is asked once with none named, instead of answering that
    // nothing is open.
    if (folders.empty()) return claude_code_sessions(std::nullopt);
    std::vector<Session> all;
    for (const fs::path& folder : folders) {
        auto sessions = claude_code_sessions(folder);
        // One folder that can't be checked makes the whole answer unknown. If A has no session and
        // B fails, an empty list would read as everything closed and let a change through too
        // early.
        if (!sessions) return std::nullopt;
        std::move(sessions->begin(), sessions->end(), std::back_inserter(all));
    }
    return all;
}

bool claude_code_sessions_closed(const fs::path& connect_dir) {
    const auto sessions = open_sessions_in_folders(connected_claude_code_folders(connect_dir));
    // Unknown counts as not closed, so a change waits when the check fails.
    return sessions && sessions->empty();
}

// A known empty list adds nothing. An unknown one adds the general note alone. With two sessions
// listed, the general note is followed by a line for each that has a resume command, so by two at
// most.
void add_session_restart_notes(const std::optional<std::vector<Session>>& sessions, ChangeReport& report) {
    if (sessions && sessions->empty()) return;
    report.notes.emplace_back(
        "Open Claude Code sessions may keep Strell's settings and need restarting; their requests may fail once "
        "Strell disconnects.");
    if (!sessions) return;
    for (const Session& s : *sessions)
        if (auto command = claude_resume_command(s))
            report.notes.push_back(fmt::format("To pick {} up again: {}", describe_claude_session(s), *command));
}

// The settings file of the folder in use now, with a missing home folder turned into an error.
// apply_waiting_change falls back on it for a connect that names no folder.
Result<fs::path> default_claude_code_settings() {
    auto settings = claude_code_settings_path();
    if (!settings) return unexpected(CoreError::other("no home folder"));
    return std::move(*settings);
}

// Looks at the sessions of the one folder that holds this settings file, whereas part_idle looks
// across the connected folders. It suits a change to a single file, which sessions in other
// folders needn't hold up.
bool ClaudeIntegration::part_idle_for(const fs::path&, std::string_view part, const fs::path& settings_file) const {
    if (part == kClaudeCodePart) {
        // Without the program no session can be open, so the part is idle and the session check,
        // which couldn't give an answer, is skipped.
        if (!find_tool_executable(kClaudeCodeExecutable)) return true;
        const auto sessions = claude_code_sessions(settings_file.parent_path());
        return sessions && sessions->empty();
    }
    if (part == kClaudeDesktopPart) return !lookups_.desktop_may_be_running();
    // A part this integration doesn't know has nothing to wait for.
    return true;
}

bool ClaudeIntegration::part_idle(const fs::path& connect_dir, std::string_view part) const {
    if (part == kClaudeDesktopPart) return !lookups_.desktop_may_be_running();
    if (part == kClaudeCodePart) return claude_code_sessions_closed(connect_dir);
    return true;
}

std::optional<fs::path> ClaudeIntegration::waiting_folder(std::string_view part, const fs::path& settings_file) const {
    // Claude Code's sessions are told apart by their settings folder.
    if (part == kClaudeCodePart) return settings_file.parent_path();
    return std::nullopt;
}

std::chrono::seconds ClaudeIntegration::recheck_interval(std::string_view part) const {
    return part == kClaudeCodePart ? kClaudeCodeRecheck : kDefaultRecheckInterval;
}

std::string ClaudeIntegration::part_label(std::string_view part) const {
    return part == kClaudeCodePart ? "Claude Code" : "Claude Desktop";
}

std::string ClaudeIntegration::waiting_change_text(const state::Pending& change, const ServingNow& serving,
                                                   const fs::path& connect_dir) const {
    if (is_desktop_part(change.part)) return desktop_waiting_text(change.change, serving.models, connect_dir);
    return code_waiting_text(change.change, serving.models);
}

// Carries out a saved change through the same functions an immediate one uses. It doesn't check
// whether the part is idle, so the caller has to settle that first. An error drops the report,
// including lines for steps that did work.
Result<ChangeReport> ClaudeIntegration::apply_waiting_change(const ConnectRecordsLock& held,
                                                             const fs::path& connect_dir, const ServingNow& serving,
                                                             const state::Pending& change) const {
    ChangeReport report;
    // A change that names no part can't be matched to either app, so it ends as a success with an
    // empty report.
    if (!change.part) return report;
    const bool code = *change.part == kClaudeCodePart;
    const bool desktop = *change.part == kClaudeDesktopPart;
    // std::visit needs the same return type from each branch, hence the spelled-out Result<void>
    // on the lambdas.
    Result<void> applied = std::visit(
        Overload{
            [](const state::PendingUpdate&) -> Result<void> { return {}; },
            [&](const state::PendingDisconnect&) -> Result<void> {
                if (code) return disconnect_claude_code_now(held, connect_dir, report);
                if (desktop) return disconnect_claude_desktop_now(held, connect_dir, report);
                return {};
            },
            [&](const state::PendingConnect& c) -> Result<void> {
                // The change's model isn't passed on: Claude Desktop's profile takes the list of
                // serving models, while Claude Code below is given the chosen one.
                if (desktop) return connect_claude_desktop_now(held, connect_dir, serving, report);
                if (!code) return {};
                // The folder saved with the change wins over the one in use now, so a connect made
                // for one folder still lands there if CLAUDE_CONFIG_DIR has changed since.
                auto settings = change.dir ? Result<fs::path>(claude_settings_file_in(fs::path(*change.dir)))
                                           : default_claude_code_settings();
                if (!settings) return unexpected(std::move(settings).error());
                return connect_claude_code_now(held, connect_dir, serving, c.model, *settings, report);
            },
        },
        change.change);
    if (!applied) return unexpected(std::move(applied).error());
    return report;
}

Result<void> ClaudeIntegration::untick_record(const ConnectRecordsLock& held, const fs::path& connect_dir,
                                              const ListedRecord& record) const {
    if (is_claude_code_doc(record.written_doc)) {
        // Only this file: a Claude Code file edited since isn't unticked,
        // so it wouldn't be remembered to tick again either.
        auto put = put_back_claude_code_settings(held, connect_dir, record.record.path);
        if (!put) return unexpected(std::move(put).error());
        // Only after the put-back has worked, so a failure leaves the waiting change in place. The
        // cancel names the part but no folder.
        auto cancelled =
            cancel_matching_waiting_changes(connect_dir, id(), std::string(kClaudeCodePart), std::nullopt);
        if (!cancelled) return unexpected(std::move(cancelled).error());
        return {};
    }
    // While the app may be running the untick succeeds by saving a waiting disconnect; the files
    // are still the connected ones when this returns.
    if (lookups_.desktop_may_be_running()) return save_part_disconnect(connect_dir, kClaudeDesktopPart);
    ChangeReport unused;
    // Unlike the Claude Code branch, this takes back the whole Claude Desktop part and not just
    // the given record, because its files belong together as one change. The report is dropped, as
    // an untick returns only success or failure.
    if (auto put = disconnect_claude_desktop_now(held, connect_dir, unused); !put) return put;
    auto cancelled = cancel_matching_waiting_changes(connect_dir, id(), std::string(kClaudeDesktopPart), std::nullopt);
    if (!cancelled) return unexpected(std::move(cancelled).error());
    return {};
}

std::string ClaudeIntegration::status_text(std::optional<std::string_view> configured_model,
                                           std::optional<std::span<const ServingModel>> serving,
                                           const DisplayNames& names) const {
    // The list of names below is for a connection without one configured model whose serving
    // models are known; anything else gets the general wording.
    if (configured_model || !serving) return model_status_text(configured_model, serving, names);
    std::vector<const ServingModel*> sorted = sort_models_for_catalog(*serving);
    if (sorted.empty()) return "Connected · lists models once one serves";
    // Cut to the number of slots after sorting, so the models dropped are the last in catalogue
    // order. With 3 slots and 5 models, the first 3 are shown.
    if (sorted.size() > claude_model_slots.size()) sorted.resize(claude_model_slots.size());
    // These are views into the serving models' own names, so the models have to stay alive until
    // the text is formatted.
    std::vector<std::string_view> shown;
    for (const ServingModel* m : sorted) shown.push_back(m->display_name ? *m->display_name : m->name);
    return fmt::format("Connected · {}", fmt::join(shown, ", "));
}

}  // namespace strell_core::connect
