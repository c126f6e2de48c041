/*
 * Checks and saves a chosen theme, then pushes it to the windows on the main thread. The save must
 * come first, because apply_theme_to_windows reads the setting back through current_theme; a
 * failed save returns early and leaves the windows as they were.
 */
#include "app/ui/theme_change.hpp"

#include "app/ui/toolkit.hpp"
#include "app/ui/ui.hpp"

namespace tarnwick::ui::theme {

std::optional<std::string> apply_theme(std::string_view text, App& app) {
    auto setting = parse_theme(text);
    if (!setting) return std::string(kBadTheme);
    if (auto failed = save_theme(app.ui().root, *setting)) return failed;
    run_on_main(app, [script = page_theme_script(*setting)](App& a) { apply_theme_to_windows(a, script); });
    return std::nullopt;
}

void apply_theme_to_windows(App& app, const std::string& script) {
    Toolkit& toolkit = app.toolkit();
    const ThemeSetting frames = current_theme(app.ui().root);
    for (const auto& label : toolkit.window_labels()) {
        toolkit.run_script(label, script);
        toolkit.set_window_theme(label, frames);
        // A hidden window's page comes back in the theme now in force.
        toolkit.set_page(label, page_url(label, frames));
    }
}

}  // namespace tarnwick::ui::theme
