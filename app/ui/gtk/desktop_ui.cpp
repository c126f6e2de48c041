// The production desktop role: the shell on GTK with the real agent and the
// page commands.

#include "app/ui/commands/bridge.hpp"
#include "app/ui/gtk/gtk_toolkit.hpp"

namespace tarnwick::ui::gtk {

std::string run_desktop_ui(const std::filesystem::path& root, std::optional<SetupRun> setup_run,
                           DesktopSettings settings) {
    auto toolkit = make_gtk_toolkit();
    settings.call_handler = commands::call_handler;
    return run_desktop_shell(root, std::move(setup_run), *toolkit, std::move(settings));
}

}  // namespace tarnwick::ui::gtk
