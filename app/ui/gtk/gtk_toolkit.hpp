#pragma once
// The desktop toolkit on GTK 3 and WebKit2GTK: a top-level window per label
// holding one web view, every view of one web context whose data (local
// storage included) lives under $XDG_DATA_HOME/com.tarnwick.strell, the
// app's pages served from the custom scheme "strell", registered secure and
// CORS-enabled, and one script-message handler with reply per window as the
// command bridge. Views that try to leave the app's origin (a link, a change
// of location, a new window) stay where they are.
//
// Only this folder includes GTK's and WebKit's headers.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/ui/desktop.hpp"
#include "app/ui/toolkit.hpp"

namespace tarnwick::ui::gtk {

struct GtkToolkitSettings {
    // The web views' data folder; empty: web_data_dir().
    std::filesystem::path web_data_dir;
    // Answers the pages' requests; empty: straight from the asset table.
    AssetSource assets;
};

class GtkDesktop : public DesktopToolkit {
public:
    // Runs `body` as the body of an async function in the window's page and
    // hands back its result as JSON text (ok), or the exception's text.
    // Main thread.
    virtual void evaluate(std::string_view label, const std::string& body,
                          std::function<void(bool ok, std::string result)> done) = 0;
};

std::unique_ptr<GtkDesktop> make_gtk_toolkit(GtkToolkitSettings settings = {});

// $XDG_DATA_HOME/com.tarnwick.strell (else ~/.local/share/...).
std::filesystem::path web_data_dir();

// A modal error message with the product name as its title when a display
// can be opened, else the text on standard error.
void show_error_box(const std::string& text);

// The desktop role of the program: the shell on GTK with the production
// agent and the page commands, and the installation extras program entry
// gives in `settings`. Returns only when start-up failed, with the error's
// text.
std::string run_desktop_ui(const std::filesystem::path& root, std::optional<SetupRun> setup_run,
                           DesktopSettings settings);

}  // namespace tarnwick::ui::gtk
