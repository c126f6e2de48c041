/*
 * Connects Claude Code and Claude Desktop, handled as two parts of one tool, to the models being
 * served. connect picks the parts from what is installed and connect_parts from a list of paused
 * files; both run connect_claude_apps inside connect_saving_waiting, which restores the tool's
 * waiting changes if a step fails. An app that is, or may be, open gets a waiting change instead
 * of a write, except where it is already connected as wanted. Claude Desktop is handled before
 * Claude Code, and when both are written in one pass they share one undo set. The remaining
 * methods read the recorded documents back to describe, refresh or sort a connection into its
 * part.
 */
#include "core/connect/claude_integration.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/connect/claude_code.hpp"
#include "core/connect/claude_desktop.hpp"
#include "core/connect/claude_desktop_detect.hpp"
#include "core/connect/claude_models.hpp"
#include "core/connect/config_helpers.hpp"
#include "core/connect/listing.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/several_files.hpp"
#include "core/connect/tool_executable.hpp"
#include "core/platform/app_identity.hpp"
#include "core/platform/known_folders.hpp"
#include "core/platform/process_lookup.hpp"

namespace strell_core::connect {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDesktopProfileText = "Claude Desktop's third-party profile";

bool claude_code_found() { return find_tool_executable(kClaudeCodeExecutable).has_value(); }

// The user's `/model` pick in settings.json, while a model of that name serves.
std::optional<std::string> picked_claude_model(const boost::json::value& settings, std::span<const ServingModel> models) {
    const auto* doc = settings.if_object();
    const auto* model = doc ? doc->if_contains("model") : nullptr;
    // A pick counts only while its model serves: settings that aren't an object, a missing or
    // non-string "model", and a name no longer served all give nullopt, so the planner sees no
    // current choice.
    if (!model || !model->is_string() || !serving_model_named(models, model->get_string())) return std::nullopt;
    return std::string(model->get_string());
}

// The Claude gateway of the agent that tells what serves; this process's
// own settings only when it didn't say.
std::string gateway_of(const ServingNow& serving) {
    return serving.claude_base_url.empty() ? claude_gateway_address() : serving.claude_base_url;
}

// Both preview_connect and connect_claude_code_now plan through here, so for the same settings and
// serving state they work from the same inputs. The request and the user's current pick go to the
// planner separately, which leaves the choice between them to it.
Result<ClaudeCodeConnectPlan> plan_for_settings(const fs::path& settings, const ServingNow& serving,
                                                std::optional<std::string_view> requested) {
    const auto current = picked_claude_model(read_settings_json(settings), serving.models);
    return plan_claude_code_connect(gateway_of(serving), serving.models, requested, current);
}

// Moves the lines over group by group, keeping their order, so a merged report reads in the order
// the steps ran.
void append_report(ChangeReport& into, ChangeReport from) {
    const auto move_all = [](std::vector<std::string>& to, std::vector<std::string>& lines) {
        std::move(lines.begin(), lines.end(), std::back_inserter(to));
    };
    move_all(into.done, from.done);
    move_all(into.next, from.next);
    move_all(into.notes, from.notes);
    move_all(into.warnings, from.warnings);
}

// Every Claude Desktop file a connect may touch. connect_claude_apps hands this list to the undo
// set and preview_connect shows it, so a path missing here would be neither restored after a
// failure nor previewed.
std::vector<fs::path> desktop_files(const ClaudeDesktopPaths& paths) {
    std::vector<fs::path> files = {paths.entry_file, paths.meta_file};
    files.insert(files.end(), paths.config_files.begin(), paths.config_files.end());
    return files;
}

// Takes the first entry as the default, so callers must pass the models already sorted. For a, b
// and c the line reads "Claude Desktop's models: a (the default), b, c."
std::string desktop_model_line(const std::vector<const ServingModel*>& shown) {
    if (shown.empty()) return "No language model is serving yet; Claude Desktop lists them once one does.";
    if (shown.size() == 1) return fmt::format("Claude Desktop's model: {}.", shown.front()->name);
    std::vector<std::string_view> rest;
    for (auto it = shown.begin() + 1; it != shown.end(); ++it) rest.push_back((*it)->name);
    return fmt::format("Claude Desktop's models: {} (the default), {}.", shown.front()->name, fmt::join(rest, ", "));
}

}  // namespace

// Stores the function, not its answer, so each connect that reaches the check asks again whether
// Claude Desktop may be running.
ClaudeLookups ClaudeLookups::system() { return ClaudeLookups{.desktop_may_be_running = claude_desktop_may_be_running}; }

const ToolInfo& ClaudeIntegration::info() const { return kClaudeInfo; }

// Either app alone is enough; connect then skips the one that isn't there.
bool ClaudeIntegration::is_installed() const { return claude_code_found() || claude_desktop_installed(); }

// An unset settings path means Claude Code is left out. The errors here are returned before
// connect_saving_waiting starts, so they leave waiting changes untouched.
Result<ChangeReport> ClaudeIntegration::connect(const ConnectRecordsLock& held, const fs::path& connect_dir,
                                                const ServingNow& serving, const ConnectOptions& options) const {
    std::optional<fs::path> settings;
    if (claude_code_found()) {
        settings = claude_code_settings_path();
        // Claude Code was found but its settings have no place to go. This ends the whole connect,
        // even where Claude Desktop is installed.
        if (!settings) return unexpected(CoreError::other("no home folder"));
    }
    const bool desktop = claude_desktop_installed();
    if (!settings && !desktop)
        return unexpected(
            CoreError::other(fmt::format("Claude isn't on this computer; get it from https://{}", info().download_hint)));
    return connect_saving_waiting(connect_dir, [&] {
        return connect_claude_apps(held, connect_dir, serving, options.model, settings, desktop);
    });
}

// Reconnects just the parts named by the paused files, using the settings paths recorded there
// rather than the default one, so several Claude Code folders can come back in one call. An empty
// list means a full connect, and entries of an unknown part are passed over.
Result<ChangeReport> ClaudeIntegration::connect_parts(const ConnectRecordsLock& held, const fs::path& connect_dir,
                                                      const ServingNow& serving, const ConnectOptions& options,
                                                      std::span<const state::PausedFile> files) const {
    if (files.empty()) return connect(held, connect_dir, serving, options);
    std::vector<fs::path> settings;
    bool desktop = false;
    for (const state::PausedFile& f : files) {
        if (f.part == kClaudeCodePart) settings.emplace_back(f.path);
        else if (f.part == kClaudeDesktopPart) desktop = true;
    }
    // Claude Desktop may have been removed since it was paused; it is then left out without an
    // error.
    desktop = desktop && claude_desktop_installed();
    return connect_saving_waiting(connect_dir, [&]() -> Result<ChangeReport> {
        if (settings.empty())
            return connect_claude_apps(held, connect_dir, serving, options.model, std::nullopt, desktop);
        // Each file is a step of its own; Claude Desktop goes with the first.
        ChangeReport merged;
        // With two settings files and Claude Desktop, step 0 handles Desktop and the first file,
        // step 1 only the second. Passing desktop each time would check Desktop and report on it
        // twice. A failing step ends the loop, and its error goes back through
        // connect_saving_waiting.
        for (std::size_t i = 0; i < settings.size(); ++i) {
            auto step = connect_claude_apps(held, connect_dir, serving, options.model, settings[i], desktop && i == 0);
            if (!step) return step;
            append_report(merged, std::move(*step));
        }
        return merged;
    });
}

Result<ChangeReport> ClaudeIntegration::connect_saving_waiting(
    const fs::path& connect_dir, const std::function<Result<ChangeReport>()>& steps) const {
    // The copy has to be taken before the steps run, since they cancel waiting changes and save
    // new ones. Only this tool's entries are kept and put back; those of other tools aren't part
    // of it.
    std::vector<state::Pending> before;
    for (state::Pending& p : load_pending_changes(connect_dir))
        if (p.tool == id()) before.push_back(std::move(p));
    auto report = steps();
    if (report) return report;
    // A failed connect leaves the tool's waiting changes as it found them.
    if (auto restored = pending_changes_locked(connect_dir, id(), std::move(before)); !restored)
        return unexpected(std::move(restored).error());
    // The caller gets the step's own error here. If putting the changes back failed as well, the
    // error returned above takes its place.
    return report;
}

// Handles one Claude Code settings file, Claude Desktop, or both. The order matters: the model
// check comes before any change on disk, then the undo set is prepared, then Desktop and Claude
// Code are written or left waiting. With no settings and desktop false it does nothing and returns
// an empty report.
Result<ChangeReport> ClaudeIntegration::connect_claude_apps(const ConnectRecordsLock& held, const fs::path& connect_dir,
                                                            const ServingNow& serving,
                                                            std::optional<std::string_view> requested,
                                                            const std::optional<fs::path>& settings,
                                                            bool desktop) const {
    ChangeReport report;

    // Claude Code changes now unless a session of its folder is open, or
    // may be (the check failed); only then must a model be had now.
    bool code_now = false;
    if (settings) {
        bool session_open = false;
        // connect_parts can pass a recorded settings file after Claude Code itself is gone. There
        // is then no session to ask about, and the file is written now.
        if (claude_code_found()) {
            const auto sessions = claude_code_sessions(settings->parent_path());
            session_open = !sessions || !sessions->empty();
        }
        if (!session_open) {
            // Only tests that a model can be had; the name is dropped, and plan_for_settings makes
            // the real choice later. Testing here lets the call fail before Claude Desktop has
            // been touched.
            if (auto chosen = choose_serving_model(serving.models, requested); !chosen)
                return unexpected(std::move(chosen).error());
            code_now = true;
        }
    }

    // The undo set, filled only when Claude Desktop is about to be written. While it is empty,
    // fail simply passes the error on.
    std::optional<PreparedChange> change;
    // Once the undo set exists, every error return must go through here. It restores the prepared
    // files and adds to the error those that couldn't be restored; a plain return would leave a
    // half-finished connect on disk.
    const auto fail = [&](CoreError error) -> Result<ChangeReport> {
        std::vector<std::string> left;
        if (change) left = undo_several_files(std::move(*change));
        change.reset();
        return unexpected(error_with_undo_failures(std::move(error), left));
    };

    if (desktop) {
        // Clears a Desktop change left waiting by an earlier connect before deciding anew, so it
        // can't be applied later on top of what is decided here.
        if (auto cancelled = cancel_matching_waiting_changes(connect_dir, id(), std::string(kClaudeDesktopPart),
                                                             std::nullopt);
            !cancelled)
            return unexpected(std::move(cancelled).error());
        const std::string base = gateway_of(serving);
        bool in_place = false;
        // Both a record of our own connect and a matching profile on disk are needed to skip the
        // work. Records that can't be read count as not connected, which leads to a new write or a
        // waiting change rather than an error.
        if (claude_desktop_recorded(connect_dir).value_or(false))
            if (const auto paths = locate_claude_desktop())
                in_place = claude_desktop_profile_in_place(*paths, base, serving.models);
        if (in_place) {
            // Connected as wanted already: nothing to write, nothing to say.
        } else if (lookups_.desktop_may_be_running()) {
            // The waiting connect names no model, because Claude Desktop's profile is built from
            // all the serving models and options.model plays no part in it.
            if (auto saved = save_waiting_change(
                    connect_dir, new_part_change(id(), kClaudeDesktopPart, state::PendingConnect{}));
                !saved)
                return unexpected(std::move(saved).error());
            report.next.push_back(fmt::format("Claude Desktop switches to {} once you quit it, from its menu or tray.",
                                              platform::kProductName));
        } else {
            if (const auto paths = locate_claude_desktop()) {
                std::vector<fs::path> files = desktop_files(*paths);
                // Claude Code's settings join the same undo set, so an error while writing them
                // also takes back the Desktop profile written just before. When Claude Code has to
                // wait, its settings aren't written here and need no undo.
                if (code_now) files.push_back(*settings);
                auto prepared = prepare_several_files(held, connect_dir, id(), id(), files);
                if (!prepared) return unexpected(std::move(prepared).error());
                change.emplace(std::move(*prepared));
            }
            if (auto now = connect_claude_desktop_now(held, connect_dir, serving, report); !now) {
                // A managed Claude Desktop refuses before anything is written,
                // and needn't keep Claude Code from connecting.
                if (!settings || !claude_policy_key()) return fail(std::move(now).error());
                report.warnings.push_back("Claude Desktop wasn't connected: " + now.error().to_string());
            }
        }
    }

    if (settings) {
        // Waiting Claude Code changes are kept per settings folder, so the cancel below is limited
        // to this one. From here on Desktop may already be written, hence fail instead of a plain
        // return.
        const fs::path folder = settings->parent_path();
        if (auto cancelled = cancel_matching_waiting_changes(connect_dir, id(), std::string(kClaudeCodePart), folder);
            !cancelled)
            return fail(std::move(cancelled).error());
        auto listing = list_connect_records(connect_dir);
        if (!listing) return fail(std::move(listing).error());
        // Stays empty when there is no Claude Code record, and also when the record holds no
        // model; the branches below treat both as not connected.
        std::optional<std::string> connected;
        if (const auto record = find_claude_code_record(*listing)) connected = configured_model(record->written_doc);

        if (code_now) {
            if (auto now = connect_claude_code_now(held, connect_dir, serving, requested, *settings, report); !now)
                return fail(std::move(now).error());
        } else if (connected && (!requested || *requested == *connected)) {
            // Reached while a session is, or may be, open. If connected on model a, a request for
            // a or for none changes nothing and ends here; a request for b goes on to the waiting
            // change.
            report.done.push_back(fmt::format("Claude Code stays on {}.", platform::kProductName));
        } else {
            // The request is copied into an owned string, since the waiting change is saved for
            // later and the view belongs to the caller. No request is kept as none, which leaves
            // the model to be picked when the change is applied.
            state::Pending waiting = new_part_change(
                id(), kClaudeCodePart,
                state::PendingConnect{requested ? std::optional<std::string>(*requested) : std::nullopt});
            // The same folder that was given to the cancel above, so a later connect for this
            // folder can find this change.
            waiting.dir = folder.string();
            if (auto saved = save_waiting_change(connect_dir, std::move(waiting)); !saved)
                return fail(std::move(saved).error());
            report.next.push_back(fmt::format("{}; until then, new sessions {}.",
                                              claude_code_switch_text(serving.models, requested),
                                              connected ? "stay on the model they use now" : "use your own setup"));
            // Belongs to this branch alone: the note explains a wait that may come from the failed
            // check rather than from an open session.
            note_session_check_failed(report);
        }
    }

    // Both parts have succeeded, so the undo set is let go only now; dropping it earlier would
    // leave an error in the Claude Code step nothing to restore from.
    if (change) drop_prepared_change(std::move(*change));
    return report;
}

// Plans from the settings file, writes the edits through the journal, and adds to the report only
// once the write has succeeded, so an error leaves the report as it was. It doesn't look for open
// sessions itself; the caller must have done that.
Result<void> connect_claude_code_now(const ConnectRecordsLock& held, const fs::path& connect_dir,
                                     const ServingNow& serving, std::optional<std::string_view> requested,
                                     const fs::path& settings, ChangeReport& report) {
    auto plan = plan_for_settings(settings, serving, requested);
    if (!plan) return unexpected(std::move(plan).error());
    if (auto written = write_config_journalled(
            held, connect_dir, {.tool = kClaudeInfo.id, .file = settings, .edits = plan->edits, .chosen = plan->model});
        !written)
        return written;
    report.done.push_back(fmt::format(
        "Claude Code uses {} now, in the terminal and editors, with your own setup, memory and sessions.",
        platform::kProductName));
    report.done.push_back(serving.models.size() <= 1
                              ? fmt::format("Model: {}.", plan->model)
                              : fmt::format("Default model: {}; /model in Claude Code lists the others.", plan->model));
    report.next.push_back(
        fmt::format("New Claude Code sessions use {}.", claude_model_label(serving.models, plan->model)));
    std::move(plan->notes.begin(), plan->notes.end(), std::back_inserter(report.notes));
    return {};
}

// Writes the profile from all serving models, then works out the report lines. The sorting and
// cutting of shown affect only the text, not what was written.
Result<void> connect_claude_desktop_now(const ConnectRecordsLock& held, const fs::path& connect_dir,
                                        const ServingNow& serving, ChangeReport& report) {
    auto paths = claude_desktop_target();
    if (!paths) return unexpected(std::move(paths).error());
    if (auto applied = apply_claude_desktop_profile(held, connect_dir, *paths, gateway_of(serving), serving.models);
        !applied)
        return applied;
    std::vector<const ServingModel*> shown = sort_models_for_catalog(serving.models);
    // Counted before the cut below, since the message about further models needs the full number.
    // With 5 slots and 7 models serving, 5 are named and 2 more are mentioned.
    const std::size_t serving_count = shown.size();
    if (shown.size() > claude_model_slots.size()) shown.resize(claude_model_slots.size());

    report.done.push_back(
        fmt::format("Claude Desktop opens in its third-party mode, on {}.", platform::kProductName));
    report.done.push_back(desktop_model_line(shown));
    if (serving_count > claude_model_slots.size())
        report.done.push_back(fmt::format("Claude Desktop shows {} models at most; {} more serve here.",
                                          claude_model_slots.size(), serving_count - claude_model_slots.size()));
    report.done.emplace_back(
        "Your claude.ai chats come back when you disconnect Claude, or with the regular sign-in in Claude Desktop.");
    report.next.push_back(fmt::format("Claude Desktop uses {} when it next opens.", platform::kProductName));
    return {};
}

// Claude Desktop is recognised by exclusion: a record of this tool whose document isn't Claude
// Code's. A listing that can't be read is returned as an error, leaving the caller to decide what
// that means.
Result<bool> claude_desktop_recorded(const fs::path& connect_dir) {
    auto listing = list_connect_records(connect_dir);
    if (!listing) return unexpected(std::move(listing).error());
    return std::any_of(listing->begin(), listing->end(), [](const ListedRecord& r) {
        return r.record.tool == kClaudeInfo.id && !is_claude_code_doc(r.written_doc);
    });
}

// Returns a clause without a full stop, because connect_claude_apps continues it with "; until
// then, ...". No serving model is tested first, so in that case even a requested name isn't
// mentioned.
std::string claude_code_switch_text(std::span<const ServingModel> models, std::optional<std::string_view> requested) {
    if (models.empty())
        return fmt::format("Claude Code switches to {} once a model serves and no Claude Code session is open",
                           platform::kProductName);
    if (!requested)
        return fmt::format("Claude Code switches to {} once no Claude Code session is open, on the best model serving then",
                           platform::kProductName);
    if (serving_model_named(models, *requested))
        return fmt::format("Claude Code switches to {} once no Claude Code session is open",
                           claude_model_label(models, requested));
    return fmt::format("Claude Code switches to {} once no Claude Code session is open, but {} isn't serving now",
                       *requested, *requested);
}

// Resolves the name through choose_serving_model first, so without a name the label is that of the
// model that would be chosen. A choice with no serving entry is returned as the bare name, and a
// failed choice as an empty string.
std::string claude_model_label(std::span<const ServingModel> models, std::optional<std::string_view> name) {
    auto chosen = choose_serving_model(models, name);
    const std::string picked = chosen ? std::move(*chosen) : std::string();
    if (const ServingModel* entry = serving_model_named(models, picked)) return model_via_label(*entry);
    return picked;
}

void note_session_check_failed(ChangeReport& report) {
    if (claude_session_check_failed())
        report.notes.emplace_back(
            "Strell can't tell whether a Claude Code session is open, as `claude agents --json` failed; an older "
            "Claude Code doesn't have it.");
}

// The project argument is ignored: the answer is the same for every project. Without a home folder
// only Claude Desktop's profile can be named.
std::string ClaudeIntegration::config_location(const std::optional<fs::path>&) const {
    const auto settings = claude_code_settings_path();
    if (!settings) return std::string(kDesktopProfileText);
    return fmt::format("{}, and {}", platform::display_path(*settings), kDesktopProfileText);
}

std::string ClaudeIntegration::connected_location(std::span<const ListedRecord> records, const fs::path&,
                                                  const std::optional<fs::path>& project) const {
    if (records.empty()) return config_location(project);
    // Names the places really recorded, which may be other folders than the default one. Claude
    // Desktop's text is added once, however many of its records there are.
    std::vector<std::string> places = claude_code_record_paths(records);
    if (std::any_of(records.begin(), records.end(), [](const ListedRecord& r) { return !is_claude_code_doc(r.written_doc); }))
        places.emplace_back(kDesktopProfileText);
    return fmt::format("{}", fmt::join(places, ", and "));
}

// Speaks up only when exactly one part is given and the other app is present too. If the other app
// isn't installed, nothing was left out and there is no note.
std::optional<std::string> ClaudeIntegration::scope_note(std::span<const std::string> parts) const {
    if (parts.size() != 1) return std::nullopt;
    if (parts.front() == kClaudeCodePart && claude_desktop_installed()) return "Claude Code only";
    if (parts.front() == kClaudeDesktopPart && claude_code_found()) return "Claude Desktop only";
    return std::nullopt;
}

bool ClaudeIntegration::is_running() const { return !running_processes().empty(); }

std::vector<std::uint32_t> ClaudeIntegration::running_processes() const {
    std::vector<std::uint32_t> pids;
    for (const platform::Proc& p : platform::find_claude_processes()) pids.push_back(p.pid);
    return pids;
}

DesktopApp ClaudeIntegration::desktop_app() const { return {"com.anthropic.claudefordesktop", "Claude"}; }

// Shows the text of Claude Code's edits only; Claude Desktop adds just its files to the list. A
// settings path is needed even where only Desktop is installed, so without a home folder there is
// no preview.
Result<ConnectPreview> ClaudeIntegration::preview_connect(const ServingNow& serving,
                                                          const ConnectOptions& options) const {
    const auto settings = claude_code_settings_path();
    if (!settings) return unexpected(CoreError::other("no home folder"));
    auto plan = plan_for_settings(*settings, serving, options.model);
    if (!plan) return unexpected(std::move(plan).error());
    std::vector<fs::path> files = {*settings};
    if (claude_desktop_installed())
        if (const auto paths = locate_claude_desktop())
            for (fs::path& f : desktop_files(*paths)) files.push_back(std::move(f));
    auto doc = edit_app_config_value(std::nullopt, *settings, std::nullopt, plan->edits);
    if (!doc) return unexpected(std::move(doc).error());
    return ConnectPreview{config_doc_text(*doc), std::move(plan->notes), std::move(files)};
}

// Reads env.ANTHROPIC_DEFAULT_MODEL from a recorded document: {"env": {"ANTHROPIC_DEFAULT_MODEL":
// "m"}} gives "m". Any missing level or wrong type gives nullopt, which connect_claude_apps takes
// as not connected.
std::optional<std::string> ClaudeIntegration::configured_model(const boost::json::value& written) const {
    const auto* doc = written.if_object();
    const auto* env = doc ? doc->if_contains("env") : nullptr;
    const auto* env_object = env ? env->if_object() : nullptr;
    const auto* model = env_object ? env_object->if_contains("ANTHROPIC_DEFAULT_MODEL") : nullptr;
    if (!model || !model->is_string()) return std::nullopt;
    return std::string(model->get_string());
}

// The recorded document decides which app is refreshed. Claude Code's edits also weigh the current
// file and the preferred model, while Claude Desktop's profile is rebuilt from the serving models
// alone. A document that fits neither gives nullopt.
std::optional<std::vector<ConfigEdit>> ClaudeIntegration::refreshed_edits(
    const fs::path&, const boost::json::value& written, const boost::json::value& current, const ServingNow& serving,
    std::optional<std::uint32_t>, std::optional<std::string_view> preferred) const {
    if (is_claude_code_doc(written)) return refresh_claude_code_edits(written, current, serving.models, preferred);
    const auto* doc = written.if_object();
    const auto* base = doc ? doc->if_contains("inferenceGatewayBaseUrl") : nullptr;
    // Claude Desktop keeps the address it was connected with.
    if (base && base->is_string()) return claude_desktop_profile(base->get_string(), serving.models);
    return std::nullopt;
}

// Whatever isn't a Claude Code document counts as Claude Desktop's, so this never returns nullopt.
// claude_desktop_recorded draws the same line, and the two must agree.
std::optional<std::string> ClaudeIntegration::part_of(const boost::json::value& written) const {
    return std::string(is_claude_code_doc(written) ? kClaudeCodePart : kClaudeDesktopPart);
}

// Built on first use, which C++ makes thread-safe, and kept until the program ends, so callers may
// hold on to the reference.
const ToolIntegration& claude_integration() {
    static const ClaudeIntegration instance;
    return instance;
}

}  // namespace strell_core::connect
