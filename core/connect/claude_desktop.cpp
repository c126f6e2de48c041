/*
 * Moves Claude Desktop onto a gateway by editing a profile entry, the library index and the
 * configuration files, and takes those edits out again. The edit builders return plain lists of
 * ConfigEdit; applying writes them through the journal, while the in-place check compares the same
 * lists with the files, so both share one idea of what connected means. Applying prepares one
 * change across the files, writes them in turn, then drops the prepared change or undoes it.
 * Removal puts the journal's records back first and then clears what is still filed under the
 * fixed id. Nothing is kept in memory between calls: the files and the records are the state.
 */
#include "core/connect/claude_desktop.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/connect/claude_code.hpp"
#include "core/connect/claude_models.hpp"
#include "core/connect/config_helpers.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/several_files.hpp"
#include "core/files/fsutil.hpp"
#include "core/json/node.hpp"
#include "core/platform/app_identity.hpp"
#include "core/platform/known_folders.hpp"

namespace strell_core::connect {

namespace fs = std::filesystem;

namespace {

// The journal files Claude Code's records under this name too, so the tool name alone never tells
// whose a record is; put_back_claude_desktop_records also looks at the written document.
constexpr std::string_view kDesktopTool = "claude";
using platform::kProductName;

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::status(p, ec)) && !ec;
}

// An entry that isn't an object, or whose id is missing or not text, counts as someone else's and
// is therefore kept by the two functions that filter on this.
bool is_own_entry(const boost::json::value& entry) {
    const auto* o = entry.if_object();
    const auto* id = o ? o->if_contains("id") : nullptr;
    return id && id->is_string() && id->get_string() == kClaudeLibraryEntryId;
}

ConfigEdit top_edit(std::string_view key, boost::json::value value) {
    return ConfigEdit{{std::string(key)}, std::move(value)};
}

// The value at the key path, walking objects only.
const boost::json::value* desktop_value_at(const boost::json::value& root, std::span<const std::string> keys) {
    // An empty key path gives the root itself. With the keys a, b and the document {"a": 5}, a is
    // found but 5 is no object, so the answer is null. The pointer reaches into the caller's
    // document and lasts only as long as that does.
    const boost::json::value* at = &root;
    for (const auto& k : keys) {
        const auto* o = at->if_object();
        if (!o) return nullptr;
        at = o->if_contains(k);
        if (!at) return nullptr;
    }
    return at;
}

// There are three outcomes: an error when the read fails, an empty optional when there is no file,
// and otherwise the text. clean_library_index treats the first as a failure and the second as
// nothing to do.
Result<std::optional<std::string>> read_index_text(const fs::path& meta) {
    auto found = fsutil::read_file_if_present(meta);
    if (!found) return unexpected(fsutil::read_failure(platform::display_path(meta), found.error()));
    return std::move(*found);
}

// The order matters: the profile is written before the index names it, and the configurations
// switch mode last, so none of them is switched ahead of the profile it relies on. The first
// failure returns at once and leaves earlier files written; undoing them is up to
// apply_claude_desktop_profile.
Result<void> write_desktop_files(const ConnectRecordsLock& held, const fs::path& connect_dir,
                                 const ClaudeDesktopPaths& paths, std::string_view base_url,
                                 std::span<const ServingModel> models) {
    const auto profile = claude_desktop_profile(base_url, models);
    if (auto r = write_config_journalled(held, connect_dir, {kDesktopTool, paths.entry_file, profile}); !r) return r;
    // The index is read before its edits are built because the entries edit replaces the whole
    // list, so the other entries have to be carried over from the current text.
    auto index = read_config_text(paths.meta_file);
    if (!index) return unexpected(std::move(index).error());
    const auto applied =
        claude_desktop_applied_entry(*index ? std::optional<std::string_view>(**index) : std::nullopt);
    if (auto r = write_config_journalled(held, connect_dir, {kDesktopTool, paths.meta_file, applied}); !r) return r;
    const ConfigEdit mode[] = {claude_desktop_deployment_mode()};
    for (const fs::path& config : paths.config_files)
        if (auto r = write_config_journalled(held, connect_dir, {kDesktopTool, config, mode}); !r) return r;
    return {};
}

// Takes this program's traces out of the index; nothing to do for a
// missing index or one that isn't a JSON object.
Result<void> clean_library_index(const fs::path& meta) {
    auto text = read_index_text(meta);
    if (!text) return unexpected(std::move(text).error());
    if (!*text) return {};
    auto doc = load_config_doc(**text, meta);
    if (!doc || doc->kind() != ConfigKind::Json) return {};
    // A snapshot taken before any edit: the pointers found below lead into it, so changing the
    // document doesn't disturb them.
    const boost::json::value view = config_doc_to_json(*doc);
    bool changed = false;
    // An appliedId that names another entry is the user's own choice of profile and stays.
    if (const auto* applied = desktop_value_at(view, std::vector<std::string>{"appliedId"});
        applied && applied->is_string() && applied->get_string() == kClaudeLibraryEntryId) {
        if (auto r = remove_config_key_path(*doc, std::vector<std::string>{"appliedId"}); !r) return r;
        changed = true;
    }
    if (const auto* entries = desktop_value_at(view, std::vector<std::string>{"entries"}); entries && entries->is_array()) {
        // Filtering a copy lets the sizes be compared afterwards: three entries with ours among
        // them leave two, which means a write, while an equal size means ours wasn't there and the
        // list isn't touched.
        boost::json::array kept = entries->get_array();
        remove_own_library_entries(kept);
        if (kept.size() != entries->get_array().size()) {
            if (auto r = set_config_key_path(*doc, std::vector<std::string>{"entries"}, std::move(kept)); !r) return r;
            changed = true;
        }
    }
    // Without a change the file isn't rewritten, so its text stays byte for byte as it was.
    if (!changed) return {};
    return replace_config_if_unchanged(meta, config_doc_text(*doc), fsutil::Expectation::holds(**text));
}

}  // namespace

void claude_desktop_candidate_configs(std::span<const fs::path> candidates, std::vector<fs::path>& configs) {
    for (const fs::path& c : candidates)
        if (is_folder(c)) configs.push_back(c / kClaudeDesktopConfigFile);
}

std::vector<fs::path> claude_desktop_candidate_configs(std::span<const fs::path> candidates) {
    std::vector<fs::path> out;
    claude_desktop_candidate_configs(candidates, out);
    return out;
}

// The base's configuration file is listed even when its folder doesn't exist yet, whereas a
// candidate counts only when its folder is there.
ClaudeDesktopPaths claude_desktop_config_paths(const fs::path& base, std::span<const fs::path> candidates) {
    ClaudeDesktopPaths paths;
    paths.entry_file = base / "configLibrary" / fmt::format("{}.json", kClaudeLibraryEntryId);
    paths.meta_file = base / "configLibrary" / "_meta.json";
    paths.config_files.push_back(base / kClaudeDesktopConfigFile);
    claude_desktop_candidate_configs(candidates, paths.config_files);
    return paths;
}

std::optional<ClaudeDesktopPaths> locate_claude_desktop() {
    const auto local = platform::local_data_dir();
    if (!local) return std::nullopt;
    std::vector<fs::path> candidates = {*local / "Claude", *local / "Claude Nest"};
    if (auto roaming = platform::roaming_data_dir()) candidates.push_back(*roaming / "Claude");
    fs::path base = *local / "Claude-3p";
    // The Nest folder is taken only when it exists and the plain one doesn't. With both or neither
    // present the base stays "Claude-3p".
    if (!is_folder(base) && is_folder(*local / "Claude Nest-3p")) base = *local / "Claude Nest-3p";
    return claude_desktop_config_paths(base, candidates);
}

boost::json::array other_library_entries(const boost::json::array& entries) {
    boost::json::array out;
    for (const auto& e : entries)
        if (!is_own_entry(e)) out.push_back(e);
    return out;
}

void remove_own_library_entries(boost::json::array& entries) {
    // erase hands back the position after the removed entry, so the loop steps forward only when
    // it keeps one; stepping in both cases would skip the neighbour of a removed entry.
    for (auto it = entries.begin(); it != entries.end();) {
        if (is_own_entry(*it)) it = entries.erase(it);
        else ++it;
    }
}

std::vector<ConfigEdit> claude_desktop_profile(std::string_view base_url, std::span<const ServingModel> models) {
    std::vector<ConfigEdit> edits = {
        top_edit("inferenceProvider", "gateway"),
        top_edit("inferenceGatewayBaseUrl", boost::json::string(base_url)),
        top_edit("inferenceGatewayApiKey", boost::json::string(kClaudeGatewayToken)),
        top_edit("inferenceGatewayAuthScheme", "bearer"),
        top_edit("deploymentDisplayName", boost::json::string(kProductName)),
        top_edit("chatTabEnabled", true),
        top_edit("modelCatalogEnabled", false),
        top_edit("disableDeploymentModeChooser", false),
        top_edit("disableEssentialTelemetry", true),
        top_edit("disableNonessentialTelemetry", true),
        top_edit("inferenceStreamIdleTimeoutSec", 1800),
    };
    // With no entries the key is left out of the edits instead of being set to an empty list, so
    // config_holds_edits doesn't look at it either.
    auto elements = claude_desktop_model_entries(models);
    if (!elements.empty()) {
        boost::json::array list;
        for (auto& e : elements) list.push_back(std::move(e));
        edits.push_back(top_edit("inferenceModels", std::move(list)));
    }
    return edits;
}

// Our entry is dropped from the old list and added anew at the end: A, ours, B becomes A, B, ours.
// The result is the same when it runs again on its own output, which lets
// claude_desktop_profile_in_place compare it with the file. Without an index, or without an
// entries array in it, the list holds ours alone.
std::vector<ConfigEdit> claude_desktop_applied_entry(std::optional<std::string_view> index_text) {
    boost::json::array entries;
    if (index_text) {
        // Read as the journal reads the file it then edits: a byte-order mark
        // is no reason to lose the other entries.
        const boost::json::value doc = load_config_as_json(*index_text, "_meta.json");
        if (const auto* list = desktop_value_at(doc, std::vector<std::string>{"entries"}); list && list->is_array())
            entries = other_library_entries(list->get_array());
    }
    boost::json::object own;
    own["id"] = kClaudeLibraryEntryId;
    own["name"] = kProductName;
    entries.push_back(std::move(own));
    return {top_edit("appliedId", boost::json::string(kClaudeLibraryEntryId)), top_edit("entries", std::move(entries))};
}

ConfigEdit claude_desktop_deployment_mode() { return top_edit("deploymentMode", "3p"); }

// The file may hold members the edits don't mention; they make no difference. A member that is
// present but null satisfies a null edit just as a missing one does.
bool config_holds_edits(const fs::path& path, std::span<const ConfigEdit> edits) {
    auto text = fsutil::read_file_if_present(path);
    if (!text || !*text) return false;
    const boost::json::value doc = load_config_as_json(**text, path);
    for (const ConfigEdit& e : edits) {
        const auto* found = desktop_value_at(doc, e.keys);
        if (e.value.is_null()) {
            if (found && !found->is_null()) return false;
        } else if (!found || *found != e.value) {
            return false;
        }
    }
    return true;
}

bool claude_desktop_profile_in_place(const ClaudeDesktopPaths& paths, std::string_view base_url,
                                     std::span<const ServingModel> models) {
    std::optional<std::string> index;
    // A failed read needs no answer here, as config_holds_edits reads the index itself and turns
    // down a file it can't read.
    if (auto found = fsutil::read_file_if_present(paths.meta_file); found) index = std::move(*found);
    if (!config_holds_edits(paths.entry_file, claude_desktop_profile(base_url, models))) return false;
    // The expected list is built from the index's own text, so other entries can't cause a
    // mismatch by themselves. Arrays compare in order, though: ours standing before another entry,
    // or carrying more than id and name, counts as not in place.
    if (!config_holds_edits(paths.meta_file,
                            claude_desktop_applied_entry(index ? std::optional<std::string_view>(*index) : std::nullopt)))
        return false;
    const ConfigEdit mode[] = {claude_desktop_deployment_mode()};
    for (const fs::path& config : paths.config_files)
        if (!config_holds_edits(config, mode)) return false;
    return true;
}

Result<void> apply_claude_desktop_profile(const ConnectRecordsLock& held, const fs::path& connect_dir,
                                          const ClaudeDesktopPaths& paths, std::string_view base_url,
                                          std::span<const ServingModel> models) {
    // This has to name each file write_desktop_files touches, since the undo works from the change
    // prepared over this list.
    std::vector<fs::path> files = {paths.entry_file, paths.meta_file};
    files.insert(files.end(), paths.config_files.begin(), paths.config_files.end());
    auto change = prepare_several_files(held, connect_dir, kDesktopTool, kClaudeDesktopChange, files);
    if (!change) return unexpected(std::move(change).error());
    auto written = write_desktop_files(held, connect_dir, paths, base_url, models);
    if (written) {
        drop_prepared_change(std::move(*change));
        return {};
    }
    // The write's error stays the one reported; what the undo couldn't put back is added to it.
    const auto left = undo_several_files(std::move(*change));
    return unexpected(error_with_undo_failures(std::move(written).error(), left));
}

Result<RestoreReport> put_back_claude_desktop_records(const ConnectRecordsLock& held, const fs::path& connect_dir) {
    auto listing = list_connect_records(connect_dir);
    if (!listing) return unexpected(std::move(listing).error());
    RestoreReport report;
    for (ListedRecord& r : *listing) {
        if (r.record.tool != kDesktopTool || is_claude_code_doc(r.written_doc)) continue;
        auto put = put_config_back(held, connect_dir, kDesktopTool, r.record.path);
        if (put) report.restored.push_back(std::move(r));
        else report.failed.push_back({std::move(r), std::move(put).error()});
    }
    // Folders go in a second pass because files can share one: the entry file and the index both
    // sit in configLibrary, which can't be empty until both have gone back.
    for (const ListedRecord& r : report.restored) {
        std::optional<fs::path> created;
        if (r.record.created_dir) created = fs::path(*r.record.created_dir);
        remove_created_dirs(r.record.path, created);
    }
    return report;
}

Result<RestoreReport> remove_claude_desktop_profile(const ConnectRecordsLock& held, const fs::path& connect_dir,
                                                    const ClaudeDesktopPaths& paths) {
    // Records that couldn't be put back don't stop the clean-up below; they reach the caller in
    // the report's failed list, so a successful result still has to be checked for them.
    auto report = put_back_claude_desktop_records(held, connect_dir);
    if (!report) return report;
    // This comes after the put-back, so a file the put-back leaves under the fixed id goes as
    // well.
    if (auto r = remove_file_if_present(paths.entry_file); !r) return unexpected(std::move(r).error());
    if (auto r = clean_library_index(paths.meta_file); !r) return unexpected(std::move(r).error());
    return report;
}

std::vector<std::string> restore_failure_lines(std::span<const RestoreFailure> failed) {
    std::vector<std::string> out;
    out.reserve(failed.size());
    for (const RestoreFailure& f : failed)
        out.push_back(fmt::format("couldn't restore {}: {}", platform::display_path(f.record.record.path),
                                  f.error.to_string()));
    return out;
}

}  // namespace strell_core::connect
