// The production desktop role: the shell on GTK with the real agent, the page
// commands, the tray icon, the status pump and the watch for coding tools
// that start.

#include "app/ui/commands/bridge.hpp"
#include "app/ui/desktop_module.hpp"
#include "app/ui/gtk/gtk_toolkit.hpp"
#include "app/ui/prompt/model.hpp"
#include "app/ui/prompt/offering.hpp"
#include "app/ui/status_pump.hpp"
#include "app/ui/tray_icon.hpp"

namespace tarnwick::ui::gtk {

std::string run_desktop_ui(const std::filesystem::path& root, std::optional<SetupRun> setup_run,
                           DesktopSettings settings) {
    auto toolkit = make_gtk_toolkit();
    settings.call_handler = commands::call_handler;
    if (!settings.create_tray) settings.create_tray = tray::create_tray;
    if (!settings.hooks.refresh_tray) settings.hooks.refresh_tray = tray::refresh_tray;
    if (!settings.hooks.prompt_entry) settings.hooks.prompt_entry = prompt::prompt_menu_text;
    if (!settings.start_status_pump) settings.start_status_pump = start_status_pump;
    if (!settings.start_app_start_watch) settings.start_app_start_watch = prompt::start_app_start_watch;
    return run_desktop_shell(root, std::move(setup_run), *toolkit, std::move(settings));
}

}  // namespace tarnwick::ui::gtk

extern "C" __attribute__((visibility("default"))) const tarnwick::ui::DesktopModule* tarnwick_desktop_module() {
    static const tarnwick::ui::DesktopModule module{&tarnwick::ui::gtk::run_desktop_ui,
                                                    &tarnwick::ui::gtk::show_error_box};
    return &module;
}
