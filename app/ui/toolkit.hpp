#pragma once
// The window toolkit as the shell uses it: windows holding one web page each,
// looked up by label, the main thread's event loop that every window call
// runs on, and the two ways pages and program meet (page requests served from
// the asset table, command calls through the bridge). The GTK and WebKit
// implementation lives in app/ui/gtk/; nothing else includes their headers.
//
// Every member but post() is for the main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ui/context/app_context.hpp"
#include "app/ui/context/assets.hpp"
#include "app/ui/theme.hpp"

namespace tarnwick::ui {

namespace tray {
class TrayToolkit;
}

struct WindowSpec {
    std::string label;
    std::string title;
    std::string page;  // the page address within the app's origin: "app.html?theme=dark"
    int width = 0;     // inner size, logical pixels
    int height = 0;
    bool resizable = true;
    std::optional<std::pair<int, int>> min_size;  // resizable windows only
    theme::ThemeSetting theme = theme::ThemeSetting::System;
    // A bubble: no frame, kept above the other windows and out of the taskbar
    // and pager, transparent with its page unless opaque, taking no focus
    // when shown unless focus() asks or the person clicks it; never
    // resizable by the user.
    bool bubble = false;
    bool opaque = false;
    // Where the window's top-left corner goes (logical pixels); the window
    // system's choice when none.
    std::optional<std::pair<int, int>> position;
};

// A rectangle in logical pixels unless said otherwise.
struct Rect {
    double x = 0, y = 0, w = 0, h = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

// A monitor: its whole area and the part the panels leave free, in logical
// pixels, and the factor from logical to physical pixels.
struct Monitor {
    Rect geometry;
    Rect work_area;
    double scale = 1;
    bool primary = false;
};

// Where the tray icon is, as the tray reports it.
struct TrayIconRect {
    Rect rect;
    bool physical = false;  // in physical pixels of its monitor
};

// Called on the main thread.
struct WindowHandlers {
    std::function<void()> loaded;  // the page has finished loading
    // A close was asked for (the window's close button); true refuses it.
    std::function<bool()> close_requested;
    std::function<void()> destroyed;
};

// A window as it is now.
struct WindowState {
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
    bool resizable = true;
    std::string title;
    std::string uri;   // the page's full address
    bool dark_frame = false;
    int loads = 0;     // pages that finished loading
};

// A page's call of a command, as the bridge hands it over.
struct BridgeCall {
    std::string label;     // the calling window's
    std::string page_uri;  // the address the view shows when it calls
    std::string name;
    std::string args_json;
};

// How the bridge's answer goes back: success with compact JSON, or failure
// with the error's text. Callable once, from any thread.
using BridgeReply = std::function<void(bool ok, std::string body)>;
using CallHandler = std::function<void(BridgeCall, BridgeReply)>;

// Answers a page request for `path` (without the query), now or later, on
// the main thread.
using AssetSource = std::function<void(std::string path, std::function<void(context::AssetResponse)> respond)>;

class Toolkit {
public:
    virtual ~Toolkit() = default;

    // Hands `job` to the main thread's loop; false when the loop is gone.
    // Any thread.
    virtual bool post(std::function<void()> job) = 0;

    virtual bool has_window(std::string_view label) = 0;
    virtual std::vector<std::string> window_labels() = 0;
    // The window, hidden; the error's text when it can't be made.
    virtual std::optional<std::string> create_window(const WindowSpec& spec, WindowHandlers handlers) = 0;
    // The requests to an existing window; one for a missing label does nothing.
    virtual void show(std::string_view label) = 0;  // the page and the window
    virtual void hide(std::string_view label) = 0;
    virtual void focus(std::string_view label) = 0;
    virtual void unminimize(std::string_view label) = 0;
    virtual void close(std::string_view label) = 0;  // through the window's close request
    virtual void run_script(std::string_view label, const std::string& script) = 0;
    virtual void set_window_theme(std::string_view label, theme::ThemeSetting setting) = 0;
    virtual std::optional<WindowState> window_state(std::string_view label) = 0;
    // Destroys the window outright, without a close request.
    virtual void destroy(std::string_view label) { close(label); }
    // The page a window loads when it is shown again after it let its page go
    // while hidden; a window that holds its page keeps it.
    virtual void set_page(std::string_view, const std::string&) {}
    // Asks for the window's inner size and its top-left corner (logical pixels).
    virtual void resize(std::string_view, int, int) {}
    virtual void move(std::string_view, int, int) {}
    // The window's top-left corner in logical pixels; none when unknown.
    virtual std::optional<std::pair<double, double>> window_position(std::string_view) { return std::nullopt; }
    // True when the screen composites windows, so that a transparent part of
    // one shows what lies beneath rather than black.
    virtual bool composited() { return true; }
    // The monitors, the primary one marked; empty when they can't be told.
    virtual std::vector<Monitor> monitors() { return {}; }
    // Where the tray icon sits; none when the tray doesn't say.
    virtual std::optional<TrayIconRect> tray_icon_rect() { return std::nullopt; }
    // The notification-area icon; none where the toolkit has no tray.
    virtual tray::TrayToolkit* tray() { return nullptr; }
    // A desktop notification, from any thread; returns once it is handed
    // over (or couldn't be). Nothing shows where the desktop has no server.
    virtual void notify(const std::string& /*title*/, const std::string& /*body*/) {}
};

// The toolkit as the start-up drives it: opened once, then given the main
// thread for good.
class DesktopToolkit : public Toolkit {
public:
    // Opens the window system and readies the web views with the context's
    // pages and `calls` for the bridge; the error's text when it can't.
    virtual std::optional<std::string> start(const context::ApplicationContext& context, CallHandler calls) = 0;
    // The window loop; never returns.
    [[noreturn]] virtual void run() = 0;
    // A modal error message, from any thread; returns once it is closed.
    virtual void show_error_box(const std::string& text) = 0;
};

// The scheme and host of the app's own origin, and an address within it.
inline constexpr std::string_view kAppScheme = "strell";
inline constexpr std::string_view kAppOrigin = "strell://app";
std::string app_address(std::string_view page);

// True when `uri` lies within the app's origin.
bool is_app_address(std::string_view uri);

// The script that hands an event to the page's runtime: `payload_json` is a
// JSON text.
std::string event_script(std::string_view event, std::string_view payload_json);

}  // namespace tarnwick::ui
