#pragma once
// The tray icon on GTK: a StatusNotifierItem through libayatana-appindicator3,
// whose GtkMenu is exported over dbusmenu. The panel opens the menu on a
// click; the icon itself has no click action. AppIndicator has no tooltip, so
// the title carries the text.

#include <functional>
#include <memory>

#include "app/ui/tray_icon.hpp"

namespace tarnwick::ui::gtk {

// The mark is the outlined one, which reads on a panel of either shade.
std::unique_ptr<tray::TrayToolkit> make_gtk_tray();

}  // namespace tarnwick::ui::gtk
