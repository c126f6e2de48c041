/*
 * Connects Codex to the gateway and takes it back out, treating config.toml, the model catalogue
 * and the catalogue's note as one change. A connect first checks what can be refused without
 * touching a file, then prepares the files for undoing, writes the catalogue, and writes
 * config.toml last, because it names the catalogue. A disconnect goes the other way: settings,
 * catalogue, then the folders the connect made. Methods that change files on the user's request
 * take the connect lock's hold and pass it down to the journal. Refreshing and preview work out
 * edits from the same planning code, and the process lookups only shape the messages and the
 * running state.
 */
#include "core/connect/codex_integration.hpp"

#include <algorithm>

#include "core/connect/change.hpp"
#include "core/connect/codex.hpp"
#include "core/connect/config_helpers.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/listing.hpp"
#include "core/connect/several_files.hpp"
#include "core/base/overload.hpp"
#include "core/platform/known_folders.hpp"
#include "core/platform/process_lookup.hpp"

namespace strell_core::connect {

namespace fs = std::filesystem;

namespace {

// Used both to find the app's processes and as the name shown to the user, so a change here alters
// both.
constexpr std::string_view kChatGptApp = "ChatGPT";

CoreError no_home_folder() { return CoreError::other("no home folder"); }

// The "/v1" is simply appended, so base_url must not end in a slash, or the address would hold two
// in a row.
std::string codex_base_url(const ServingNow& serving) { return serving.base_url + "/v1"; }

// Must give the same path codex_catalog writes to. If the two differed, a failed connect would
// prepare and undo the wrong file.
fs::path catalogue_beside(const fs::path& config) { return config.parent_path() / kCodexCatalogFile; }

// The folders the connect made for config.toml, once the catalogue that
// shared them has gone too.
void remove_created_dirs_of(const fs::path& config, const std::optional<std::string>& created_dir) {
    if (created_dir) remove_created_dirs(config, fs::path(*created_dir));
}

bool has_codex_record(std::span<const ListedRecord> records) {
    return std::any_of(records.begin(), records.end(), [](const ListedRecord& r) { return r.record.tool == "codex"; });
}

}  // namespace

// Nothing is remembered between calls: each one looks at the processes again, so a connect and a
// later status can get different answers.
CodexProcessLookups CodexProcessLookups::system() {
    return CodexProcessLookups{
        .codex = [] { return platform::find_app_processes({"codex", kChatGptApp}, "app-server"); },
        .chatgpt_running = [] { return !platform::find_process_ids({kChatGptApp}).empty(); },
    };
}

const ToolInfo& CodexIntegration::info() const { return kCodexInfo; }

bool CodexIntegration::is_installed() const { return codex_is_installed(); }

// Errors before prepare_several_files return directly, as nothing has been written. From there
// until drop_prepared_change, each failure goes through undo_with, which restores the files and
// removes new folders. The report is put together only after the change is final.
Result<ChangeReport> CodexIntegration::connect(const ConnectRecordsLock& held, const fs::path& connect_dir,
                                               const ServingNow& serving, const ConnectOptions& options) const {
    const auto config = codex_config_path();
    if (!config) return unexpected(no_home_folder());
    const std::string base_url = codex_base_url(serving);
    auto records = list_connect_records(connect_dir);
    if (!records) return unexpected(std::move(records).error());
    // Has to be read before the write, which adds a record for Codex; asked afterwards it would be
    // true on a first connect too.
    const bool connected_before = has_codex_record(*records);

    // Nothing is touched for a model that can't be had, nor for a
    // config.toml the journal would refuse: that refusal comes alone, before
    // the catalogue is made or its check by Codex (which reads config.toml
    // too) says anything.
    if (auto dry = plan_codex_connect(base_url, serving.models, options.model, std::nullopt); !dry)
        return unexpected(std::move(dry).error());
    if (auto editable = check_config_editable(*config); !editable) return unexpected(std::move(editable).error());

    // The catalogue's writer makes the Codex home first; what the connect
    // made, a disconnect removes, and so does a connect that fails.
    std::optional<std::string> made_dir = outermost_missing_folder(*config);
    // The catalogue's note is one of the change's files: undone, the change
    // brings back the catalogue it found together with the note naming it.
    // A note that can't be read (a folder in its place) can't be written
    // either, which the catalogue's writer only logs: it doesn't stop the
    // connect.
    std::vector<fs::path> files = {*config, catalogue_beside(*config)};
    if (const fs::path note = connect_dir / kCodexCatalogNote; read_config_text(note)) files.push_back(note);
    // Must come before the catalogue is written, since it captures the files as they are now, and
    // that is what an undo goes back to.
    auto change = prepare_several_files(held, connect_dir, "codex", "codex", files);
    if (!change) return unexpected(std::move(change).error());
    // The folder's name is captured as a copy because made_dir is moved into the config.toml
    // write, and a failure of that write still needs it here. The change is moved from, so this
    // may run only once. Files are undone before the folders are removed, as the folders would
    // otherwise still hold them. What couldn't be undone is added to the error.
    const auto undo_with = [&, made = made_dir](CoreError error) {
        const std::vector<std::string> left = undo_several_files(std::move(*change));
        remove_created_dirs_of(*config, made);
        return unexpected(error_with_undo_failures(std::move(error), left));
    };

    std::optional<fs::path> catalogue;
    // No catalogue is not a failure: the plan then leaves out the edit naming it, and Codex is
    // connected without one. The hold is passed so that the catalogue and its note become steps of
    // the prepared change.
    if (!serving.models.empty()) catalogue = codex_catalog(*config, serving.models, connect_dir, &held, catalog_);
    auto plan = plan_codex_connect(base_url, serving.models, options.model, catalogue);
    if (!plan) return undo_with(std::move(plan).error());
    // Written after the catalogue, so that config.toml doesn't name a file that isn't there yet.
    // The folder goes into the record as well, where a later disconnect finds it.
    if (auto written = write_config_journalled(held, connect_dir,
                                               {.tool = "codex",
                                                .file = *config,
                                                .edits = plan->edits,
                                                .chosen = plan->model,
                                                .made_dir = std::move(made_dir)});
        !written)
        return undo_with(std::move(written).error());
    // From here on the change stands. Dropping it before the config.toml write had succeeded would
    // leave a failed connect nothing to undo with.
    drop_prepared_change(std::move(*change));

    ChangeReport report;
    report.done.push_back("Connected Codex to Tarnwick Strell in " + platform::display_path(*config) +
                          ", for its terminal command, editor extension and app.");
    report.done.push_back("Default model: " + plan->model + " (serving on " + base_url + ").");
    report.done.push_back("Tarnwick Strell keeps this up to date as models are deployed or stop serving.");
    if (const ServingModel* model = serving_model_named(serving.models, plan->model))
        report.next.push_back("New Codex sessions use " + model_via_label(*model) + ".");
    // Said only on a first connect; when Codex was already connected the processes aren't even
    // looked up.
    if (!connected_before && lookups_.chatgpt_running()) report.next.push_back("ChatGPT switches when you reopen it.");
    report.notes = std::move(plan->warnings);
    return report;
}

// The project folder and the flag are ignored: Codex has one config.toml, found through its home
// folder.
Result<ChangeReport> CodexIntegration::disconnect(const ConnectRecordsLock& held, const fs::path& connect_dir,
                                                  const std::optional<fs::path>&, bool) const {
    const auto config = codex_config_path();
    if (!config) return unexpected(no_home_folder());
    auto records = list_connect_records(connect_dir);
    if (!records) return unexpected(std::move(records).error());

    const auto record = std::find_if(records->begin(), records->end(),
                                     [](const ListedRecord& r) { return r.record.tool == "codex"; });
    // Without a record there is no written model or created folder to go by, so only the shared
    // removal and the catalogue check run.
    if (record == records->end()) {
        // A catalogue left behind goes even so.
        auto report = disconnect_tool_files(held, connect_dir, *this, *config);
        auto note = check_codex_catalog(connect_dir);
        // Looked at only after the catalogue check, so a leftover catalogue is dealt with even
        // when the removal failed. With a record it is the reverse: an error returns first,
        // because config.toml may still name the catalogue.
        if (!report) return report;
        if (note) report->next.push_back(std::move(*note));
        return report;
    }
    // Taken from the document the record holds as written, not from config.toml as it stands, so a
    // model picked in Codex that never reached that document isn't named.
    const std::optional<std::string> last_model = codex_model_in_doc(record->written_doc);
    const std::optional<std::string> created_dir = record->record.created_dir;
    auto report = disconnect_tool_files(held, connect_dir, *this, *config);
    if (!report) return report;
    // Comes after the settings are back, so the file is not taken away while config.toml still
    // points to it.
    if (auto note = check_codex_catalog(connect_dir)) report->next.push_back(std::move(*note));
    remove_created_dirs_of(*config, created_dir);
    report->next.push_back(lookups_.chatgpt_running()
                               ? "New Codex sessions use your own setup; open ones, and ChatGPT until you reopen it, "
                                 "keep Strell."
                               : "New Codex sessions use your own setup; open ones keep Strell until they end.");
    if (last_model) report->next.push_back(codex_last_model_note(*last_model));
    return report;
}

std::string CodexIntegration::config_location(const std::optional<fs::path>&) const {
    const auto config = codex_config_path();
    return config ? platform::display_path(*config) : "?";
}

// A single record gives the path that was really connected, which can differ from today's when
// CODEX_HOME has changed since. With none, or more than one, the present location is shown.
std::string CodexIntegration::connected_location(std::span<const ListedRecord> records, const fs::path&,
                                                 const std::optional<fs::path>& project) const {
    if (records.size() == 1) return platform::display_path(fs::path(records.front().record.path));
    return config_location(project);
}

// Uses the wider lookup, for Codex and the app together, while host_app_running asks for the app
// alone.
bool CodexIntegration::is_running() const { return !lookups_.codex().empty(); }

std::vector<std::uint32_t> CodexIntegration::running_processes() const {
    std::vector<std::uint32_t> pids;
    for (const platform::Proc& p : lookups_.codex()) pids.push_back(p.pid);
    return pids;
}

DesktopApp CodexIntegration::desktop_app() const { return {"com.openai.codex", kChatGptApp}; }

std::optional<std::string> CodexIntegration::host_app_running() const {
    if (lookups_.chatgpt_running()) return std::string(kChatGptApp);
    return std::nullopt;
}

// Writes nothing and runs no Codex program. The plan gets no catalogue, so the text shown lacks
// the setting that names it, although the catalogue's path is among the files listed. A model that
// can't be chosen is reported before a missing home folder.
Result<ConnectPreview> CodexIntegration::preview_connect(const ServingNow& serving,
                                                         const ConnectOptions& options) const {
    auto plan = plan_codex_connect(codex_base_url(serving), serving.models, options.model, std::nullopt);
    if (!plan) return unexpected(std::move(plan).error());
    const auto config = codex_config_path();
    if (!config) return unexpected(no_home_folder());
    auto doc = edit_app_config_value(std::nullopt, *config, std::nullopt, plan->edits);
    if (!doc) return unexpected(std::move(doc).error());
    return ConnectPreview{config_doc_text(*doc), std::move(plan->warnings), {*config, catalogue_beside(*config)}};
}

std::optional<std::string> CodexIntegration::configured_model(const boost::json::value& written) const {
    return codex_model_in_doc(written);
}

// More than a calculation: it rewrites the catalogue for the models serving now before working out
// the edits. With no hold to pass, the file is replaced in place and not as a journal step, and it
// stays replaced even when no edits come back.
std::optional<std::vector<ConfigEdit>> CodexIntegration::refreshed_edits(
    const fs::path& connect_dir, const boost::json::value& written, const boost::json::value& current,
    const ServingNow& serving, std::optional<std::uint32_t>, std::optional<std::string_view> preferred) const {
    // Leaves before the catalogue is touched; with no serving model a new one would hold nothing
    // but hidden entries.
    if (serving.models.empty()) return std::nullopt;
    std::optional<fs::path> catalogue;
    if (const auto config = codex_config_path())
        catalogue = codex_catalog(*config, serving.models, connect_dir, nullptr, catalog_);
    return refresh_codex_edits(written, current, serving.models, catalogue, preferred);
}

// Written "a" and current "b" gives "b"; the same model in both gives none. So does a current
// document whose provider is no longer the gateway, since its model is then not one of ours.
std::optional<std::string> CodexIntegration::model_picked_in_app(const boost::json::value& written,
                                                                 const boost::json::value& current) const {
    auto picked = codex_model_in_doc(current);
    // Compares optionals, so a written document without a gateway model differs from any picked
    // one, and the pick is returned.
    if (!picked || codex_model_in_doc(written) == picked) return std::nullopt;
    return picked;
}

std::string CodexIntegration::waiting_change_text(const state::Pending& change, const ServingNow& serving,
                                                  const fs::path&) const {
    return closed_app_waiting_text(label(), change.change, serving.models);
}

// Carries out a stored change through the same connect and disconnect a direct request uses, so
// the same checks and undo apply.
Result<ChangeReport> CodexIntegration::apply_waiting_change(const ConnectRecordsLock& held, const fs::path& connect_dir,
                                                            const ServingNow& serving,
                                                            const state::Pending& change) const {
    return std::visit(Overload{
                          [&](const state::PendingConnect& c) {
                              // Only the model is carried over from the waiting change; the other
                              // options keep their defaults.
                              ConnectOptions options;
                              options.model = c.model;
                              return connect(held, connect_dir, serving, options);
                          },
                          [&](const state::PendingDisconnect&) {
                              // Neither of the last two arguments has an effect, as disconnect
                              // ignores both.
                              return disconnect(held, connect_dir, std::nullopt, true);
                          },
                          [](const state::PendingUpdate&) { return Result<ChangeReport>(ChangeReport{}); },
                      },
                      change.change);
}

// The paused files are not looked at: the files belong to one change, so the whole connect is run
// again.
Result<ChangeReport> CodexIntegration::connect_parts(const ConnectRecordsLock& held, const fs::path& connect_dir,
                                                     const ServingNow& serving, const ConnectOptions& options,
                                                     std::span<const state::PausedFile>) const {
    return connect(held, connect_dir, serving, options);
}

// Puts back only the file the record names, and an error there leaves the catalogue alone, as the
// settings may still refer to it.
Result<void> CodexIntegration::untick_record(const ConnectRecordsLock& held, const fs::path& connect_dir,
                                             const ListedRecord& record) const {
    const fs::path config(record.record.path);
    auto put_back = put_config_back(held, connect_dir, "codex", config);
    if (!put_back) return unexpected(std::move(put_back).error());
    // The catalogue goes with the settings that name it, and comes back when
    // the app is ticked again.
    if (const auto home = codex_config_path(); home && *home == config) {
        (void)check_codex_catalog(connect_dir);
        // After the catalogue, which lies in the same folder. Its message about a kept file is
        // dropped, since this method returns no report to put it in.
        remove_created_dirs_of(config, record.record.created_dir);
    }
    return {};
}

std::string CodexIntegration::status_text(std::optional<std::string_view> configured_model,
                                          std::optional<std::span<const ServingModel>> serving,
                                          const DisplayNames& names) const {
    return model_status_text(configured_model, serving, names);
}

const ToolIntegration& codex_integration() {
    // Built on the first call, which C++ makes safe across threads, and kept until the program
    // ends, so callers may hold on to the reference.
    static const CodexIntegration instance;
    return instance;
}

}  // namespace strell_core::connect
