#pragma once
// The tray icon itself: made once on the main thread before any window, its
// menu and title kept in step with the status (the native menu rebuilt only
// when its shape changed, else just the texts that differ), and taken off the
// panel before the process ends. The native side is the toolkit's TrayToolkit;
// what the icon shows is made in tray.hpp.
//
//   if (auto failed = tray::create_tray(app)) return failed;   // main thread
//   tray::refresh_tray(app, /*setup_window_open=*/false);      // main thread

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/tray.hpp"
#include "app/ui/ui.hpp"
#include "core/base/result.hpp"

namespace tarnwick::ui::tray {

// A native menu: the menu, owned, and its labels and items in menu order
// (depth first; separators and submenu titles have none), which live as long
// as the menu does.
struct BuiltMenu {
    std::shared_ptr<void> menu;
    std::vector<void*> items;
};

struct IconSpec {
    std::string id;
    std::filesystem::path theme_dir;  // the folder the icon's image is named in
    std::string icon_name;            // empty: no image
    std::string title;                // the two-line text the panel shows for the icon
};

// The window toolkit's notification-area icon. Main thread only.
class TrayToolkit {
public:
    virtual ~TrayToolkit() = default;

    // The system's small-icon size in pixels; 0 or less when unknown.
    virtual int small_icon_metric() = 0;
    // The shade of the panel the icon shows on, when the platform says.
    virtual PanelShade panel_shade() = 0;

    // Labels disabled with id "status", items enabled with their action's key
    // as id, one level of submenus; `clicked` gets the id of an item the user
    // picks. The error's text when the toolkit can't.
    virtual strell_core::Expected<BuiltMenu, std::string> build_menu(const std::vector<TrayMenuEntry>& entries,
                                                                     std::function<void(const std::string& id)> clicked) = 0;
    virtual std::optional<std::string> create_icon(const IconSpec& spec, const BuiltMenu& menu) = 0;
    virtual bool has_icon(std::string_view id) = 0;
    virtual bool set_title(std::string_view id, const std::string& title) = 0;
    // Another image of the icon's folder, by name.
    virtual bool set_icon(std::string_view id, const std::string& icon_name) = 0;
    virtual bool set_menu(std::string_view id, const BuiltMenu& menu) = 0;
    virtual std::optional<std::string> item_text(void* item) = 0;
    virtual bool set_item_text(void* item, const std::string& text) = 0;
    // Takes the icon off the panel for good.
    virtual void remove_icon(std::string_view id) = 0;
};

// The menu now on the icon: its structure keys and item handles.
struct NativeMenu {
    struct Record {
        std::vector<std::string> keys;
        BuiltMenu menu;
    };
    std::mutex mu;
    std::optional<Record> record;
};

// The embedded image of that size and shade (PNG bytes), empty when missing.
std::string_view tray_icon_png(int size, IconShade shade);

// Writes every tray image into `dir` as <name>.png, for the panel to find by
// name; the error's text when the folder can't be made or a file written.
std::optional<std::string> write_icon_theme(const std::filesystem::path& dir);

// $XDG_RUNTIME_DIR/com.tarnwick.strell-icons (else beside the fallback
// socket folder).
std::filesystem::path icon_theme_dir();

// Main thread, once: the icon with its image, title and menu; the menu's
// clicks go to on_tray_menu_event. Installs the pre-exit hook that takes the
// icon off the panel. The error's text when the menu or the icon can't be
// built; a toolkit without a tray is no error (nothing is shown).
std::optional<std::string> create_tray(App& app);

// Main thread: the title and menu from the latest status.
void refresh_tray(App& app, bool setup_window_open);

// The image for the icon: its size for the system's small icons, its shade
// for the panel's.
std::string current_icon_name(TrayToolkit& tray);

// Has the main thread take the icon off the panel, and waits for that at
// most `wait` (a busy main thread can't hold the process's end for longer).
// At once when called from a main-thread job.
void hide_tray_before_exit(App& app, std::chrono::milliseconds wait);

}  // namespace tarnwick::ui::tray
