#pragma once
// The tray icon on GTK: a StatusNotifierItem through libayatana-appindicator3,
// whose GtkMenu is exported over dbusmenu. The panel opens the menu on a
// click; the icon itself has no click action. AppIndicator has no tooltip, so
// the title carries the text.

#include <functional>
#include <memory>

#include "app/ui/gtk/system_scheme.hpp"
#include "app/ui/tray_icon.hpp"

namespace tarnwick::ui::gtk {

// The icon's shade follows `scheme`, which outlives the tray.
std::unique_ptr<tray::TrayToolkit> make_gtk_tray(SystemScheme& scheme);

}  // namespace tarnwick::ui::gtk
