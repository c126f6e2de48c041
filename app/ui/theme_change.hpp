#pragma once
// The theme the user chooses on the preferences page: saved, then pushed
// into every open page and window frame.

#include <optional>
#include <string>
#include <string_view>

#include "app/ui/theme.hpp"

namespace tarnwick::ui {
class App;
}

namespace tarnwick::ui::theme {

// The body of set_theme: checks the text, saves it, and hands the change of
// every open page and frame to the main thread without waiting for it.
// Answers the error text: kBadTheme, or the write's.
std::optional<std::string> apply_theme(std::string_view text, App& app);

// On the main thread: runs `script` in every window's page and sets every
// frame to the setting in force (an override of TARNWICK_THEME keeps the
// frames on it whatever was chosen).
void apply_theme_to_windows(App& app, const std::string& script);

}  // namespace tarnwick::ui::theme
