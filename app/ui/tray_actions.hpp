#pragma once
// What a click on the tray menu does, by the clicked item's id. Runs on the
// main thread and never waits: sends to the agent go to tasks, or are
// offered without waiting and dropped when there is no room.

#include <string_view>

#include "app/ui/ui.hpp"

namespace tarnwick::ui::tray {

void on_tray_menu_event(App& app, std::string_view id);

}  // namespace tarnwick::ui::tray
