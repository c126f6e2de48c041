#include "core/platform/known_folders.hpp"

#include "core/files/fsutil.hpp"
#include "core/platform/env.hpp"

namespace strell_core::platform {

namespace {

// The XDG base-directory rules: a variable that is unset, empty or relative
// is ignored in favour of the default below the home folder.
std::optional<std::filesystem::path> xdg_dir(std::string_view variable, const char* home_relative) {
    if (auto v = env_var(variable); v && !v->empty()) {
        std::filesystem::path p(*v);
        if (p.is_absolute()) return p;
    }
    auto home = profile_dir();
    if (!home) return std::nullopt;
    return *home / home_relative;
}

}  // namespace

std::optional<std::filesystem::path> local_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> roaming_data_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> profile_dir() {
    auto home = env_var("HOME");
    if (!home || home->empty()) return std::nullopt;
    return std::filesystem::path(*home);
}

std::string display_path(const std::filesystem::path& path) {
    auto home = profile_dir();
    auto rel = home ? fsutil::path_below(path, *home) : std::nullopt;
    if (!rel) return path.string();
    return *rel == "." ? "~/" : "~/" + rel->string();
}

}  // namespace strell_core::platform
