#pragma once
// Light, dark, or the desktop's own colour scheme: the choice kept in
// state/ui.json, TARNWICK_THEME's override, the page address a window opens
// with and the script that gives an open page a new setting.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::ui::theme {

enum class ThemeSetting { Light, Dark, System };

// "light", "dark", "system".
std::string_view theme_name(ThemeSetting setting);

// Exactly "light", "dark" or "system" (no trimming, no case folding).
std::optional<ThemeSetting> parse_theme(std::string_view text);

// <root>/state/ui.json.
std::filesystem::path ui_json_path(const std::filesystem::path& root);

// The setting in force, read afresh on every call: TARNWICK_THEME when it is
// exactly "light" or "dark", else the `theme` member of ui.json when that is
// exactly "light" or "dark", else System (no file, a damaged or foreign one,
// any other value).
ThemeSetting current_theme(const std::filesystem::path& root);

// Writes ui.json whole as {"theme": "<name>"} (two-space layout, no line
// break at the end); the error's text when it can't be written.
std::optional<std::string> save_theme(const std::filesystem::path& root, ThemeSetting setting);

// The page a window label opens: app.html for `preferences`, "<label>.html"
// for every other, with "?theme=light" or "?theme=dark" unless the setting
// is System.
std::string page_url(std::string_view label, ThemeSetting setting);

// What the open pages run for a new setting: sets or removes the root
// element's data-theme attribute.
std::string page_theme_script(ThemeSetting setting);

inline constexpr std::string_view kBadTheme = "theme must be light, dark, or system";

}  // namespace tarnwick::ui::theme
