#pragma once
// The desktop's colour scheme: the settings portal's
// org.freedesktop.appearance color-scheme, else the desktop's GSettings key
// color-scheme, else no preference (which the pages read as light, and the
// tray as a dark panel that takes the near-white mark). The portal's changes
// are followed.

#include <functional>

namespace tarnwick::ui::gtk {

// 1 prefers dark, 2 prefers light, anything else no preference (the
// portal's values); "prefer-dark" and others (GSettings).
bool portal_value_prefers_dark(unsigned value);
bool gsettings_value_prefers_dark(const char* value);
bool portal_value_prefers_light(unsigned value);
bool gsettings_value_prefers_light(const char* value);

class SystemScheme {
public:
    SystemScheme() = default;
    ~SystemScheme();
    SystemScheme(const SystemScheme&) = delete;
    SystemScheme& operator=(const SystemScheme&) = delete;

    // Main thread, once: reads the scheme and calls `changed` on the main
    // thread whenever the portal reports another.
    void start(std::function<void()> changed);
    // Reads the scheme again; `changed` when it differs.
    void refresh();
    bool prefers_dark() const { return dark_; }
    // Only an explicit light preference.
    bool prefers_light() const { return light_; }

private:
    void read();

    std::function<void()> changed_;
    bool dark_ = false;
    bool light_ = false;
    void* bus_ = nullptr;  // GDBusConnection
    unsigned subscription_ = 0;
};

}  // namespace tarnwick::ui::gtk
