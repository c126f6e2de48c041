/*
 * Keeps the per-pipeline model settings in one JSON file that is read and rewritten whole. The
 * strict reader reports every failure; load_model_settings turns a failure into no settings, while
 * store_model_settings stops on it, so that a file it could not understand is not replaced by one
 * holding a single entry.
 */
#include "core/state/model_settings.hpp"

#include "core/files/fsutil.hpp"
#include "core/log/log.hpp"
#include "core/settings/paths.hpp"

namespace strell_core::state {

namespace {
constexpr const char* kModelSettingsTarget = "strell_core::state::model_settings";
}

Result<ModelSettingsMap> read_model_settings_file(const std::filesystem::path& root) {
    // Failures name the file: a user who reads one has to find it.
    const std::filesystem::path file = paths::model_settings_file(root);
    auto bytes = fsutil::read_file_if_present(file);
    if (!bytes) return unexpected(fsutil::read_failure(file.string(), bytes.error()));
    if (!*bytes) return ModelSettingsMap{};
    auto map = json::read_text<ModelSettingsMap>(**bytes);
    if (!map) return unexpected(CoreError::json(file.string() + ": " + map.error().text()));
    return std::move(*map);
}

ModelSettingsMap load_model_settings(const std::filesystem::path& root) {
    auto map = read_model_settings_file(root);
    if (map) return std::move(*map);
    LOG_WARN(kModelSettingsTarget, "model settings not read; using none", {"error", map.error().to_string()});
    return {};
}

std::string write_model_settings(const ModelSettingsMap& map) { return json::write_pretty(map); }

Result<void> store_model_settings(const std::filesystem::path& root, std::string_view pipeline_id,
                                  const ModelSettings& settings) {
    // Both ends are accepted: 1024 and 1048576 pass, 1023 does not. Settings without a context
    // skip the check.
    if (settings.context && (*settings.context < kMinStoredContext || *settings.context > kMaxStoredContext))
        return unexpected(CoreError::other("context size " + std::to_string(*settings.context) +
                                           " is outside 1K to 1024K"));
    auto map = read_model_settings_file(root);
    if (!map) return unexpected(std::move(map).error());
    // All-default settings are stored as no entry at all, so resetting a pipeline removes its
    // member, and resetting one that has none changes nothing in the map.
    if (settings.empty()) map->erase(std::string(pipeline_id));
    else (*map)[std::string(pipeline_id)] = settings;
    const std::filesystem::path file = paths::model_settings_file(root);
    if (std::error_code ec = fsutil::write_file_creating_dirs(file, write_model_settings(*map)))
        return unexpected(fsutil::write_failure(file.string(), ec));
    return {};
}

}  // namespace strell_core::state
