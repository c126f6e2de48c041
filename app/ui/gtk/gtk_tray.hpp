#pragma once
// The tray icon on GTK: a StatusNotifierItem through libayatana-appindicator3,
// whose GtkMenu is exported over dbusmenu. The panel opens the menu on a
// click; the icon itself has no click action. AppIndicator has no tooltip, so
// the title carries the two-line text.

#include <functional>
#include <memory>

#include "app/ui/tray_icon.hpp"

namespace tarnwick::ui::gtk {

// `light_panel` answers whether the desktop's colour scheme asks for light.
std::unique_ptr<tray::TrayToolkit> make_gtk_tray(std::function<bool()> light_panel);

}  // namespace tarnwick::ui::gtk
