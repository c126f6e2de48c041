/*
 * Keeps the agent's small state files and picks the model names to ask the catalogue for. The two
 * tables are loaded and saved whole, while a problem is merged into status.json by reading the
 * record, changing its health and writing it back. For names, ask_catalogue_names picks ids
 * missing from the table and apply_catalogue_names stores the answers, after which those ids are
 * no longer picked. What must last between passes is held by the caller, in the table and in
 * CatalogueAsks.
 */
#include "core/daemon/status/status_files.hpp"

#include <algorithm>
#include <cerrno>

#include "core/files/fsutil.hpp"
#include "core/log/log.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/process.hpp"
#include "core/base/text.hpp"

namespace strell_core::daemon::status {

namespace {

constexpr const char* kStatusTarget = "strell_core::daemon::status";
constexpr const char* kModelRuntimeTarget = "strell_core::daemon::model_runtime";

// A missing file and one that doesn't parse look alike to the caller, so saving after a failed
// load replaces whatever the file held.
template <class Table>
Table load_table(const std::filesystem::path& path) {
    const auto bytes = fsutil::read_whole_file(path);
    if (!bytes) return {};
    auto table = json::read_text<Table>(*bytes);
    if (!table) return {};
    return std::move(*table);
}

}  // namespace

std::filesystem::path load_times_file(const std::filesystem::path& root) {
    return paths::state_dir(root) / "load-times.json";
}

std::filesystem::path model_names_file(const std::filesystem::path& root) {
    return paths::state_dir(root) / "model-names.json";
}

LoadTimes load_load_times(const std::filesystem::path& root) { return load_table<LoadTimes>(load_times_file(root)); }

ModelNames load_model_names(const std::filesystem::path& root) {
    return load_table<ModelNames>(model_names_file(root));
}

std::error_code save_load_times(const std::filesystem::path& root, const LoadTimes& table) {
    std::error_code ec = fsutil::write_file_creating_dirs(load_times_file(root), json::write_pretty(table));
    if (ec) LOG_DEBUG(kModelRuntimeTarget, "load times not saved", {"error", ec.message()});
    return ec;
}

std::error_code save_model_names(const std::filesystem::path& root, const ModelNames& table) {
    std::error_code ec = fsutil::write_file_creating_dirs(model_names_file(root), json::write_pretty(table));
    if (ec) LOG_DEBUG(kStatusTarget, "model names not saved", {"error", ec.message()});
    return ec;
}

std::error_code write_file_unflushed(const std::filesystem::path& target, std::string_view bytes) {
    return fsutil::write_file_creating_dirs(target, bytes, fsutil::Flush::no);
}

std::error_code note_problem_in_status_file(const std::filesystem::path& root, const StatusSnapshot& fallback,
                                            const Problem& problem) {
    const std::filesystem::path file = paths::status_file(root);
    // Starts as the fallback so that a failed read and a failed parse both leave a usable record
    // to add to.
    StatusSnapshot kept = fallback;
    if (auto text = fsutil::read_whole_file(file)) {
        if (auto read = read_status_snapshot(*text)) kept = std::move(*read);
    }
    std::vector<Problem> recent = std::move(kept.health.recent);
    recent.insert(recent.begin(), problem);
    // The newest problem is in front, so cutting the tail drops the oldest.
    if (recent.size() > kRecentProblemsKept) recent.resize(kRecentProblemsKept);
    // The problem's own time is passed as the moment of the verdict, not the clock.
    kept.health = build_health(std::move(kept.health.conditions), std::move(recent), problem.at);
    std::string text;
    write_status_snapshot_pretty(kept, text);
    return fsutil::write_file_creating_dirs(file, text);
}

bool apply_catalogue_names(ModelNames& table, const std::vector<std::pair<std::string, std::string>>& names) {
    bool changed = false;
    for (const auto& [key, raw] : names) {
        // The names come from Control as bytes; invalid UTF-8 is replaced.
        std::string name(text::trim_ascii_space(platform::utf8_lossy(raw)));
        // A blank name leaves the one stored earlier in place.
        if (name.empty()) continue;
        auto it = table.find(key);
        if (it != table.end() && it->second == name) continue;
        table.insert_or_assign(key, std::move(name));
        changed = true;
    }
    return changed;
}

std::vector<std::string> ask_catalogue_names(CatalogueAsks& asks, bool reachable, bool has_identity,
                                             bool removed_mark, const std::vector<std::string>& pipeline_ids,
                                             const ModelNames& names, std::chrono::steady_clock::time_point now) {
    if (!reachable) {
        asks.was_reachable = false;
        return {};
    }
    // Only the step from unreachable to reachable clears the times; clearing on each pass would
    // defeat the interval.
    if (!asks.was_reachable) asks.asked_at.clear();
    asks.was_reachable = true;
    if (!has_identity || removed_mark) return {};

    std::vector<std::string> ask;
    for (const std::string& id : pipeline_ids) {
        if (names.contains(id)) continue;
        auto it = asks.asked_at.find(id);
        // Asked at second 100, an id is passed over at 399 and due again at 400.
        if (it != asks.asked_at.end() && now - it->second < kCatalogueAskInterval) continue;
        // Times are recorded only after the loop, so without this search an id listed twice would
        // be asked for twice.
        if (std::find(ask.begin(), ask.end(), id) == ask.end()) ask.push_back(id);
    }
    // Counted from the asking, not the answer, so a question that fails also waits out the
    // interval.
    for (const std::string& id : ask) asks.asked_at.insert_or_assign(id, now);
    return ask;
}

}  // namespace strell_core::daemon::status
