#pragma once
// A language model's local settings, chosen on the device, which replace
// Control's choices for that model; kept per pipeline id in
// state/model-settings.json.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/json/record.hpp"

namespace strell_core::state {

struct ModelSettings {
    std::optional<std::uint32_t> context;  // tokens; none leaves the size to Control or the agent's sizing
    bool fit_more_context = false;         // 8-bit context cache, about twice the context
    bool keep_loaded = false;              // never unloaded for being idle

    bool empty() const { return !context && !fit_more_context && !keep_loaded; }
    friend bool operator==(const ModelSettings&, const ModelSettings&) = default;
};

// Pipeline id to settings. The file's member order means nothing; it is
// written sorted so that equal maps give equal files.
using ModelSettingsMap = std::map<std::string, ModelSettings>;

// The range of contexts that store_model_settings accepts (1K to 1024K).
inline constexpr std::uint32_t kMinStoredContext = 1024;
inline constexpr std::uint32_t kMaxStoredContext = 1048576;

// The file read strictly: a missing file (or folder) is the empty map; other
// read errors are io errors, content that is not the map a json error.
Result<ModelSettingsMap> read_model_settings_file(const std::filesystem::path& root);

// The settings for every pipeline; never fails. A file that cannot be read
// gives no settings and one warning, and is left as it is.
ModelSettingsMap load_model_settings(const std::filesystem::path& root);

// Puts one pipeline's settings into the file, or removes its member when the
// settings are empty. A context outside 1K to 1024K is refused before the file
// is read; a file that does not read strictly is not overwritten.
Result<void> store_model_settings(const std::filesystem::path& root, std::string_view pipeline_id,
                                  const ModelSettings& settings);

// The map as the file holds it: two-space indent, no line break at the end.
std::string write_model_settings(const ModelSettingsMap& map);

}  // namespace strell_core::state

template <>
struct strell_core::json::Record<strell_core::state::ModelSettings> {
    using T = strell_core::state::ModelSettings;
    static constexpr std::string_view name = "ModelSettings";
    static constexpr auto members = std::make_tuple(opt("context", &T::context).omit_none().array_optional(),
                                                    def("fit_more_context", &T::fit_more_context).omit_false(),
                                                    def("keep_loaded", &T::keep_loaded).omit_false());
};
