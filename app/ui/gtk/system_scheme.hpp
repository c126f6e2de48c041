#pragma once
// The desktop's colour scheme: the settings portal's
// org.freedesktop.appearance color-scheme, else the desktop's GSettings key
// color-scheme, else no preference (which the window frames read as light).
// Changes through either are followed.

#include <functional>
#include <vector>

namespace tarnwick::ui::gtk {

// 1 prefers dark, anything else not (the portal's values); "prefer-dark"
// and others (GSettings).
bool portal_value_prefers_dark(unsigned value);
bool gsettings_value_prefers_dark(const char* value);

class SystemScheme {
public:
    SystemScheme() = default;
    ~SystemScheme();
    SystemScheme(const SystemScheme&) = delete;
    SystemScheme& operator=(const SystemScheme&) = delete;

    // Main thread, once: reads the scheme and starts watching the portal and
    // the GSettings key.
    void start();
    // Called on the main thread whenever the scheme read differs from the
    // one before.
    void add_listener(std::function<void()> changed);
    // Reads the scheme again; the listeners when it differs.
    void refresh();
    bool prefers_dark() const { return dark_; }

private:
    void read();

    std::vector<std::function<void()>> listeners_;
    bool dark_ = false;
    void* bus_ = nullptr;       // GDBusConnection
    void* settings_ = nullptr;  // GSettings of org.gnome.desktop.interface, when it has the key
    unsigned subscription_ = 0;
};

}  // namespace tarnwick::ui::gtk
