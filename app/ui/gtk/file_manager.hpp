#pragma once
// The session's file manager, asked over D-Bus to show a file selected
// (org.freedesktop.FileManager1.ShowItems).

#include <filesystem>

namespace tarnwick::ui::gtk {

// True when a file manager on the session bus took the request. Any thread;
// waits for its answer.
bool show_items_on_bus(const std::filesystem::path& file);

}  // namespace tarnwick::ui::gtk
