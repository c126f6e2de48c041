/*
 * Connects OpenCode by planning edits to its JSON settings and passing them to the change journal,
 * and undoes that again. connect picks the target file, plans the model and entries from what
 * serves, writes under the lock the caller holds, then looks for a .jsonc twin and a running
 * process to word its report. A refresh instead starts from the document the journal wrote and
 * rebuilds the same edits. The integration object keeps no state between calls: a context size
 * given once comes back from the file's journal record, so planning a connect reads the journal
 * first.
 */
#include "core/connect/opencode.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <variant>

#include "core/connect/change.hpp"
#include "core/connect/config_helpers.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/listing.hpp"
#include "core/connect/tool_executable.hpp"
#include "core/files/fsutil.hpp"
#include "core/base/overload.hpp"
#include "core/platform/app_identity.hpp"
#include "core/platform/env.hpp"
#include "core/platform/known_folders.hpp"
#include "core/platform/process_helper.hpp"
#include "core/platform/process_lookup.hpp"
#include "core/base/text.hpp"

namespace strell_core::connect {

namespace fs = std::filesystem;

namespace {

// Serves both as the key under "provider" and as the prefix of model references. Refreshing and
// reading back a written document find their entries by it, so a new value would no longer match
// files written with the old one.
constexpr std::string_view kProvider = "tarnwick";
constexpr std::string_view kProduct = platform::kProductName;
constexpr std::string_view kRestartNote = "OpenCode is open: quit and reopen it to use this change.";
// Must stay in step with kOpenCodeAssumedContext: 32768 / 1024 = 32.
constexpr std::string_view kMinimumShown = "32K";

// Rounds to the nearest 1024, halves up: 1535 gives 1K and 1536 gives 2K. The sum is widened to 64
// bits so that adding 512 can't wrap for sizes near the 32-bit limit.
std::string thousands(std::uint32_t tokens) {
    return std::to_string((static_cast<std::uint64_t>(tokens) + 512) / 1024) + "K";
}

// Builds the value stored under one model's name. The limits are written even when the model's
// context size is unknown, from the assumed size.
boost::json::object model_entry(const ServingModel& m) {
    const std::uint32_t context = m.context_window.value_or(kOpenCodeAssumedContext);
    boost::json::object limit;
    limit["context"] = context;
    // A quarter of the context is left for output until the cap takes over at 65536: 32768 gives
    // 8192, while 131072 would give 32768 and is held to 16384.
    limit["output"] = std::min(context / 4, kOpenCodeOutputCap);
    boost::json::object entry;
    entry["name"] = picker_label(m);
    // Unknown counts as able to call tools; just a definite No turns them off.
    // refresh_opencode_edits settles Unknown from the earlier document before it comes here.
    entry["tool_call"] = m.calls_tools != CallsTools::No;
    entry["limit"] = std::move(limit);
    return entry;
}

// Follows the keys down from the document's root and gives null as soon as a step isn't an object
// or lacks the key, so callers need no checks between levels. Each key is matched whole, so a
// model name with dots or slashes works. The pointer leads into doc and is good only while doc
// lives unchanged.
const boost::json::value* member_at(const boost::json::value& doc, std::initializer_list<std::string_view> keys) {
    const boost::json::value* at = &doc;
    for (std::string_view key : keys) {
        const auto* obj = at->if_object();
        if (!obj) return nullptr;
        at = obj->if_contains(key);
        if (!at) return nullptr;
    }
    return at;
}

// The file's bytes, or none when they can't be read (a missing file too).
std::optional<std::string> bytes_of(const fs::path& file) {
    auto read = fsutil::read_file_if_present(file);
    if (!read || !*read) return std::nullopt;
    return std::move(**read);
}

// OpenCode's open windows and terminals: the background service it leaves
// running (`opencode --service`) keeps no settings of a session.
std::vector<platform::Proc> opencode_processes() { return platform::find_app_processes({"opencode"}, "--service"); }

// The paths are compared as written, component by component, without asking the file system. Two
// spellings of one file, such as through a symbolic link, therefore don't match.
bool has_record_for(std::span<const ListedRecord> records, const fs::path& target) {
    return std::any_of(records.begin(), records.end(), [&](const ListedRecord& r) {
        return r.record.tool == kOpenCodeInfo.id && fs::path(r.record.path) == target;
    });
}

// Adapts the functions at the end of the file to the ToolIntegration interface. It has no data
// members and its methods are const, which is what lets one shared instance serve all callers.
class OpenCodeIntegration final : public ToolIntegration {
public:
    const ToolInfo& info() const override { return kOpenCodeInfo; }

    // ToolFiles
    std::optional<fs::path> project_of(const fs::path& file) const override {
        // The user-level file has to be ruled out first: it has a parent folder too, and would
        // otherwise be taken for a project's file.
        if (auto user = opencode_config_path(); user && *user == file) return std::nullopt;
        if (!file.has_parent_path()) return std::nullopt;
        return file.parent_path();
    }
    std::optional<std::string> configured_model(const boost::json::value& written) const override {
        return opencode_model_in_doc(written);
    }
    std::optional<std::vector<ConfigEdit>> refreshed_edits(const fs::path&, const boost::json::value& written,
                                                           const boost::json::value&, const ServingNow& serving,
                                                           std::optional<std::uint32_t> context,
                                                           std::optional<std::string_view> preferred) const override {
        // Only the model list is taken from serving. The gateway address comes from the written
        // document, so a refresh doesn't move the entry to serving.base_url.
        return refresh_opencode_edits(written, serving.models, context, preferred);
    }

    // ToolConnection
    Result<ChangeReport> connect(const ConnectRecordsLock& held, const fs::path& connect_dir, const ServingNow& serving,
                                 const ConnectOptions& options) const override {
        auto target = opencode_target_path(options.project);
        if (!target) return unexpected(std::move(target).error());
        // Planning comes before any write, so a model that can't be chosen ends the connect with
        // the file untouched.
        auto plan = plan_opencode_for_file(connect_dir, *target, serving, options);
        if (!plan) return unexpected(std::move(plan).error());
        // Has to be read before the write, as the comparison afterwards decides on the restart
        // note. A missing file reads as none, so creating it counts as a change.
        const std::optional<std::string> before = bytes_of(*target);
        // The context handed over is the override alone, not the chosen model's own window. This
        // is the value plan_opencode_for_file finds in the record on the next connect; with no
        // override it stays none.
        if (auto written = write_config_journalled(held, connect_dir,
                                                   {.tool = id(),
                                                    .file = *target,
                                                    .edits = plan->edits,
                                                    .schema = kOpenCodeInfo.schema_url,
                                                    .context = plan->context,
                                                    .chosen = plan->model});
            !written)
            return unexpected(std::move(written).error());
        // Compares bytes instead of taking a successful write as a change: connecting again with
        // the same result asks for no restart.
        const bool changed = bytes_of(*target) != before;

        ChangeReport report;
        if (auto twin = opencode_jsonc_override(*target)) {
            // The file is connected, but OpenCode won't come through it.
            report.done.push_back("Wrote the " + std::string(kProduct) + " settings to " +
                                  platform::display_path(*target) + ", but OpenCode doesn't use them yet.");
            report.done.push_back(opencode_override_advice(*twin, opencode_model_ref(plan->model)) + ".");
        } else {
            report.done.push_back("Connected OpenCode to " + std::string(kProduct) + " in " +
                                  platform::display_path(*target) + ".");
            report.done.push_back("Default model: " + opencode_model_ref(plan->model) + " (serving on " +
                                  serving.base_url + "/v1).");
        }
        report.done.push_back(std::string(kProduct) +
                              " keeps its entries here up to date as models are deployed or stop serving, and leaves "
                              "your own edits as they are; once you change one of its entries, it leaves the file to "
                              "you.");
        report.notes = std::move(plan->notes);
        // The order of the tests matters for cost: an unchanged file skips the process lookup and
        // the run of `opencode --version`.
        if (changed && opencode_needs_restart()) report.notes.emplace_back(kRestartNote);
        return report;
    }
    Result<ChangeReport> disconnect(const ConnectRecordsLock& held, const fs::path& connect_dir,
                                    const std::optional<fs::path>& project, bool /*apply_now*/) const override {
        auto target = opencode_target_path(project);
        if (!target) return unexpected(std::move(target).error());
        // Listed before the disconnect, since the restart note depends on whether this file had a
        // record when the call began. A listing that fails also stops here, before anything is
        // changed.
        auto records = list_connect_records(connect_dir);
        if (!records) return unexpected(std::move(records).error());
        const bool connected = has_record_for(*records, *target);
        auto report = disconnect_tool_files(held, connect_dir, *this, *target);
        if (!report) return report;
        if (connected && opencode_needs_restart()) report->notes.emplace_back(kRestartNote);
        return report;
    }
    Result<ChangeReport> connect_parts(const ConnectRecordsLock& held, const fs::path& connect_dir,
                                       const ServingNow& serving, const ConnectOptions& options,
                                       std::span<const state::PausedFile>) const override {
        // The paused files are left out of account: the settings sit in one file, so connecting a
        // part is the same as connecting the whole.
        return connect(held, connect_dir, serving, options);
    }
    Result<ConnectPreview> preview_connect(const ServingNow& serving, const ConnectOptions& options) const override {
        // Without a journal folder the target is never compared, so an empty path will do. It also
        // means that a context size remembered from an earlier connect doesn't show in the
        // preview; only one given in the options does.
        auto plan = plan_opencode_for_file(std::nullopt, fs::path(), serving, options);
        if (!plan) return unexpected(std::move(plan).error());
        // Edits an absent document, so the preview shows what the connection adds and not the
        // target's present text.
        auto doc = edit_app_config_value(std::nullopt, fs::path(), kOpenCodeInfo.schema_url, plan->edits);
        if (!doc) return unexpected(std::move(doc).error());
        auto target = opencode_target_path(options.project);
        if (!target) return unexpected(std::move(target).error());
        return ConnectPreview{config_doc_text(*doc), std::move(plan->notes), {std::move(*target)}};
    }
    bool unticks_when_nothing_serves() const override { return true; }
    Result<void> untick_record(const ConnectRecordsLock& held, const fs::path& connect_dir,
                               const ListedRecord& record) const override {
        auto put_back = put_config_back(held, connect_dir, id(), record.record.path);
        if (!put_back) return unexpected(std::move(put_back).error());
        return {};
    }

    // ToolPresence
    bool is_installed() const override { return find_tool_executable(kOpenCodeExecutable).has_value(); }
    // Narrower than running_processes: an OpenCode of major version 2 or later is listed there but
    // doesn't count as running here, because it needs no restart.
    bool is_running() const override { return opencode_needs_restart(); }
    std::vector<std::uint32_t> running_processes() const override {
        std::vector<std::uint32_t> pids;
        for (const platform::Proc& p : opencode_processes()) pids.push_back(p.pid);
        return pids;
    }
    DesktopApp desktop_app() const override { return {"ai.opencode.desktop", "OpenCode"}; }

    // ToolWaitingChanges
    Result<ChangeReport> apply_waiting_change(const ConnectRecordsLock& held, const fs::path& connect_dir,
                                              const ServingNow& serving, const state::Pending& change) const override {
        // A waiting change acts on the user-level file, as no project is passed on. A waiting
        // update writes nothing and gives an empty report. A waiting connect carries only its
        // model, so the context size comes from the journal record if there is one.
        return std::visit(Overload{
                              [&](const state::PendingDisconnect&) {
                                  return disconnect(held, connect_dir, std::nullopt, true);
                              },
                              [](const state::PendingUpdate&) { return Result<ChangeReport>(ChangeReport{}); },
                              [&](const state::PendingConnect& c) {
                                  return connect(held, connect_dir, serving, ConnectOptions{c.model, {}, {}});
                              },
                          },
                          change.change);
    }

    // ToolWords
    std::string status_text(std::optional<std::string_view> configured, std::optional<std::span<const ServingModel>> serving,
                            const DisplayNames& names) const override {
        if (!configured) return "Connected";
        std::string text = "Connected · " + find_model_by_name(*configured, serving, names);
        // An absent list means that what serves isn't known, and nothing is added. An empty list
        // is an answer: no model matches, so the text says the model isn't serving.
        if (serving && std::none_of(serving->begin(), serving->end(),
                                    [&](const ServingModel& m) { return m.name == *configured; }))
            text += " · model not serving now";
        return text;
    }
    std::optional<std::string> connection_note(std::span<const ListedRecord> records,
                                               std::optional<std::string_view> configured) const override {
        for (const ListedRecord& r : records)
            if (auto twin = opencode_jsonc_override(r.record.path))
                return opencode_override_advice(*twin, opencode_model_ref(configured.value_or("")));
        return std::nullopt;
    }
    std::string config_location(const std::optional<fs::path>& project) const override {
        auto target = opencode_target_path(project);
        return target ? platform::display_path(*target) : "?";
    }
    std::string connected_location(std::span<const ListedRecord> records, const fs::path& /*data_root*/,
                                   const std::optional<fs::path>& project) const override {
        // A single record names the file that is really connected, whatever project was asked
        // about. With none or several, the location follows from the project.
        if (records.size() == 1) return platform::display_path(records.front().record.path);
        return config_location(project);
    }
    std::string waiting_change_text(const state::Pending& change, const ServingNow& serving,
                                    const fs::path&) const override {
        return std::visit(
            Overload{
                [](const state::PendingUpdate&) {
                    return std::string("OpenCode takes up the models serving now once it's closed");
                },
                [](const state::PendingDisconnect&) {
                    return "OpenCode goes back to your own setup once it's closed; it uses " + std::string(kProduct) +
                           " until then";
                },
                [&](const state::PendingConnect& c) {
                    const bool serves = c.model && std::any_of(serving.models.begin(), serving.models.end(),
                                                               [&](const ServingModel& m) { return m.name == *c.model; });
                    // Answered before choosing, so that a named model which doesn't serve is
                    // reported by name and not through the general failure below.
                    if (c.model && !serves)
                        return "OpenCode switches to " + *c.model + " once it's closed, but " + *c.model +
                               " isn't serving now";
                    auto chosen = choose_serving_model(serving.models, c.model);
                    if (!chosen) return "OpenCode switches to " + std::string(kProduct) + " once a model serves and it's closed";
                    // The result is used without a check against end(), which relies on
                    // choose_serving_model returning a name from the very list it was given.
                    const auto m = std::find_if(serving.models.begin(), serving.models.end(),
                                                [&](const ServingModel& s) { return s.name == *chosen; });
                    return "OpenCode switches to " + model_via_label(*m) + " once it's closed";
                },
            },
            change.change);
    }
};

}  // namespace

const ToolIntegration& opencode_integration() {
    // Built on the first call, which the language makes safe across threads, and kept until the
    // program exits, so callers may hold on to the reference.
    static const OpenCodeIntegration integration;
    return integration;
}

std::optional<fs::path> opencode_config_path() {
    std::optional<fs::path> base;
    if (auto xdg = platform::env_nonempty_text("XDG_CONFIG_HOME")) base = fs::path(*xdg);
    else if (auto home = platform::profile_dir()) base = *home / ".config";
    if (!base) return std::nullopt;
    return *base / "opencode" / "opencode.json";
}

Result<fs::path> opencode_target_path(const std::optional<fs::path>& project) {
    if (!project) {
        if (auto user = opencode_config_path()) return *user;
        return unexpected(CoreError::other("no home folder"));
    }
    // Caught here so that the outcome doesn't hang on how fs::absolute treats an empty path.
    if (project->empty())
        return unexpected(CoreError::io(std::make_error_code(std::errc::invalid_argument),
                                        "cannot make an empty path absolute"));
    std::error_code ec;
    // A relative folder is taken from the process's current directory: with /work as current,
    // "app" gives /work/app/opencode.json. The folder needn't exist.
    fs::path folder = fs::absolute(*project, ec);
    if (ec) return unexpected(CoreError::io(ec, "cannot make " + project->string() + " absolute"));
    return folder / "opencode.json";
}

std::string opencode_model_ref(std::string_view model) { return std::string(kProvider) + "/" + std::string(model); }

// Every doubt counts as no override: a twin that is missing, unreadable, unparsable or without a
// text "model" gives none.
std::optional<OpenCodeOverride> opencode_jsonc_override(const fs::path& file) {
    fs::path twin = file;
    twin.replace_extension("jsonc");
    const std::optional<std::string> text = bytes_of(twin);
    if (!text) return std::nullopt;
    auto doc = load_config_doc(*text, twin, std::nullopt, ReadFor::PutBack);
    if (!doc) return std::nullopt;
    const boost::json::value view = config_doc_to_json(*doc);
    const boost::json::value* model = member_at(view, {"model"});
    if (!model || !model->is_string()) return std::nullopt;
    const std::string_view ref = model->as_string();
    // The slash belongs to the test: "tarnwick/a" is the gateway's own and no override, while
    // "tarnwick-x/a" is another provider's.
    if (ref.starts_with(std::string(kProvider) + "/")) return std::nullopt;
    return OpenCodeOverride{std::move(twin), std::string(ref)};
}

std::string opencode_override_advice(const OpenCodeOverride& found, std::string_view ref) {
    return "OpenCode uses the model \"" + found.model + "\" that " + platform::display_path(found.twin) +
           " sets instead; remove that \"model\" line, or set it to \"" + std::string(ref) +
           "\", to use " + std::string(kProduct);
}

bool opencode_needs_restart(const OpenCodeSettings& settings) {
    // The cheap way out: with no process found, neither the executable search nor the version run
    // takes place.
    if (opencode_processes().empty()) return false;
    // From here on every doubt counts as an OpenCode that must be restarted.
    const auto exe = find_tool_executable(kOpenCodeExecutable);
    if (!exe) return true;
    // Asks the executable that is found now, not the running process, and waits no longer than
    // version_limit. A run that fails or exits with an error counts as needing a restart.
    const auto out = platform::run_command_with_timeout(platform::Command(*exe, {"--version"}), settings.version_limit);
    if (!out || out->exit_code != 0) return true;
    // Standard output is tried first; standard error only matters when the former holds no
    // version.
    auto major = leading_major_version(out->stdout_text);
    if (!major) major = leading_major_version(out->stderr_text);
    return !major || *major <= 1;
}

// For "opencode v1.2.3" the first word isn't a number and is passed over; the second loses its
// "v", is cut at the dot to "1" and gives 1. Text that isn't valid UTF-8 gives none.
std::optional<std::uint32_t> leading_major_version(std::string_view text) {
    if (!text::is_valid_utf8(text)) return std::nullopt;
    // The loop splits at plain spaces only, so other white space has to be turned into them first.
    const std::string words = text::normalise_unicode_space(text);
    std::string_view rest = words;
    while (!rest.empty()) {
        const auto blank = rest.find(' ');
        std::string_view word = rest.substr(0, blank);
        rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
        while (word.starts_with('v')) word.remove_prefix(1);
        word = word.substr(0, word.find('.'));
        if (word.starts_with('+')) word.remove_prefix(1);
        // Checked before parsing because a word like "2nd" must be passed over whole. The test for
        // empty covers repeated spaces and words such as "v" or ".5", for which all_of would hold.
        if (word.empty() || !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::uint32_t value = 0;
        const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
        // A number too large for 32 bits, such as 4294967296, fails here and the search goes on
        // with the next word.
        if (ec == std::errc() && end == word.data() + word.size()) return value;
    }
    return std::nullopt;
}

std::optional<std::string> opencode_model_in_doc(const boost::json::value& doc) {
    const boost::json::value* model = member_at(doc, {"model"});
    if (!model || !model->is_string()) return std::nullopt;
    const std::string_view ref = model->as_string();
    const std::string prefix = std::string(kProvider) + "/";
    if (!ref.starts_with(prefix)) return std::nullopt;
    // Only the first prefix is cut, so "tarnwick/a/b" gives "a/b". A bare "tarnwick/" gives an
    // empty name, not none.
    return std::string(ref.substr(prefix.size()));
}

// Judges the size the model carries at the time of the call, so any override must be applied
// beforehand. For 8192 the text says 8K.
std::optional<std::string> opencode_context_note(const ServingModel& model) {
    if (!model.context_window)
        return model.name + "'s context size is unknown; OpenCode assumes " + std::string(kMinimumShown) + ".";
    if (*model.context_window >= kOpenCodeAssumedContext) return std::nullopt;
    return model.name + " has " + thousands(*model.context_window) + " of context; OpenCode needs " +
           std::string(kMinimumShown) + " or more. Raise it in the model's settings.";
}

// Doesn't check that chosen is among the models; both callers pick it from the same list first.
std::vector<ConfigEdit> opencode_config_edits(std::string_view base_v1, std::span<const ServingModel> models,
                                              std::string_view chosen) {
    boost::json::object options;
    options["baseURL"] = base_v1;
    options["includeUsage"] = true;
    boost::json::object entries;
    // Built afresh from the list, so a model that no longer serves is absent from the new value.
    // If two models share a name, the later one's entry stays.
    for (const ServingModel& m : models) entries[m.name] = model_entry(m);
    boost::json::object provider;
    provider["npm"] = "@ai-sdk/openai-compatible";
    provider["name"] = kProduct;
    provider["options"] = std::move(options);
    provider["models"] = std::move(entries);
    const std::string ref = opencode_model_ref(chosen);
    return {
        ConfigEdit{{"provider", std::string(kProvider)}, std::move(provider)},
        ConfigEdit{{"model"}, boost::json::value(ref)},
        ConfigEdit{{"small_model"}, boost::json::value(ref)},
    };
}

Result<OpenCodeConnectPlan> plan_opencode_config(std::string_view base_v1, std::vector<ServingModel> models,
                                                 std::optional<std::string_view> requested,
                                                 std::optional<std::uint32_t> context) {
    auto chosen = choose_serving_model(models, requested);
    if (!chosen) return unexpected(std::move(chosen).error());
    // Must come before the edits and notes are made, as both read context_window. A model of 8192
    // with an override of 65536 is written with 65536 and gets no note. The list is the function's
    // own copy, so the caller's models keep their sizes.
    if (context)
        for (ServingModel& m : models) m.context_window = *context;
    OpenCodeConnectPlan plan{*chosen, opencode_config_edits(base_v1, models, *chosen), {}, context};
    for (const ServingModel& m : models)
        if (m.name == plan.model)
            if (auto note = opencode_context_note(m)) plan.notes.push_back(std::move(*note));
    return plan;
}

Result<OpenCodeConnectPlan> plan_opencode_for_file(const std::optional<fs::path>& connect_dir, const fs::path& target,
                                                   const ServingNow& serving, const ConnectOptions& options) {
    std::optional<std::uint32_t> remembered;
    // A listing that fails isn't an error here: the plan goes ahead as if no size were remembered.
    if (connect_dir)
        if (auto records = list_connect_records(*connect_dir))
            for (const ListedRecord& r : *records)
                if (r.record.tool == kOpenCodeInfo.id && fs::path(r.record.path) == target) {
                    remembered = r.record.context;
                    break;
                }
    // With 65536 in the options and 40000 remembered, 65536 wins; with neither, each model keeps
    // its own window.
    return plan_opencode_config(serving.base_url + "/v1", serving.models, options.model,
                                options.context ? options.context : remembered);
}

std::optional<std::vector<ConfigEdit>> refresh_opencode_edits(const boost::json::value& written,
                                                              std::span<const ServingModel> models,
                                                              std::optional<std::uint32_t> context,
                                                              std::optional<std::string_view> preferred) {
    // The address is carried over from what was written, so without a text value here there is
    // nothing to rebuild the provider entry from.
    const boost::json::value* base = member_at(written, {"provider", kProvider, "options", "baseURL"});
    if (!base || !base->is_string()) return std::nullopt;
    const std::optional<std::string> wrote = opencode_model_in_doc(written);
    const std::optional<std::string> picked = pick_model(preferred, wrote, models);
    if (!picked) return std::nullopt;
    std::vector<ServingModel> adjusted(models.begin(), models.end());
    for (ServingModel& m : adjusted) {
        // Keeps an earlier answer while the present one is unknown. If the document says false,
        // the model stays at No; without this step model_entry would turn Unknown into true. A
        // definite present answer isn't overruled, and a model new to the document stays Unknown.
        if (m.calls_tools == CallsTools::Unknown) {
            const boost::json::value* tool_call = member_at(written, {"provider", kProvider, "models", m.name, "tool_call"});
            if (tool_call && tool_call->is_bool()) m.calls_tools = tool_call->as_bool() ? CallsTools::Yes : CallsTools::No;
        }
        if (context) m.context_window = *context;
    }
    return opencode_config_edits(base->as_string(), adjusted, *picked);
}

}  // namespace strell_core::connect
