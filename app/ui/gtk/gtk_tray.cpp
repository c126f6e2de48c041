#include "app/ui/gtk/gtk_tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>
#include <optional>
#include <string>

#include "core/base/overload.hpp"

namespace tarnwick::ui::gtk {

namespace {

using strell_core::Overload;
using namespace tray;

constexpr const char* kItemIdKey = "strell-item-id";

struct Clicked {
    std::function<void(const std::string&)> handler;
};

void on_item_activate(GtkMenuItem* item, gpointer data) {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
    if (id) static_cast<Clicked*>(data)->handler(id);
}

void drop_clicked(gpointer data, GClosure*) { delete static_cast<Clicked*>(data); }

GtkWidget* text_item(const std::string& id, const std::string& text, bool enabled) {
    GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
    g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strdup(id.c_str()), g_free);
    gtk_widget_set_sensitive(item, enabled);
    return item;
}

// Fills `menu` from `entries`, collecting the labels' and items' handles;
// `nested` leaves out a submenu inside a submenu.
void fill(GtkWidget* menu, const std::vector<TrayMenuEntry>& entries, bool nested,
          const std::function<void(const std::string&)>& clicked, std::vector<void*>& items) {
    for (const auto& e : entries) {
        GtkWidget* widget = std::visit(
            Overload{
                [&](const entries::Label& l) -> GtkWidget* {
                    GtkWidget* w = text_item(std::string(kStatusItemId), l.text, false);
                    items.push_back(w);
                    return w;
                },
                [&](const entries::Item& i) -> GtkWidget* {
                    GtkWidget* w = text_item(action_key(i.action), i.text, true);
                    g_signal_connect_data(w, "activate", G_CALLBACK(&on_item_activate), new Clicked{clicked},
                                          &drop_clicked, GConnectFlags(0));
                    items.push_back(w);
                    return w;
                },
                [&](const entries::Submenu& s) -> GtkWidget* {
                    if (nested) return nullptr;
                    GtkWidget* w = gtk_menu_item_new_with_label(s.title.c_str());
                    GtkWidget* sub = gtk_menu_new();
                    fill(sub, s.entries, true, clicked, items);
                    gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
                    return w;
                },
                [&](const entries::Separator&) -> GtkWidget* { return gtk_separator_menu_item_new(); },
            },
            e.entry);
        if (!widget) continue;
        gtk_widget_show(widget);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
}

class GtkTray final : public TrayToolkit {
public:
    GtkTray() = default;
    ~GtkTray() override {
        for (auto& [id, indicator] : icons_) g_object_unref(indicator);
        if (bus_) g_object_unref(bus_);
    }

    int small_icon_metric() override {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return 0;
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
        return 16 * (monitor ? gdk_monitor_get_scale_factor(monitor) : 1);
    }

    // No interface of the Linux desktops tells a status icon the shade of
    // the panel it stands on; the colour scheme is the windows', not the
    // panel's.
    PanelShade panel_shade() override { return PanelShade::Unknown; }

    strell_core::Expected<BuiltMenu, std::string> build_menu(
        const std::vector<TrayMenuEntry>& entries, std::function<void(const std::string&)> clicked) override {
        GtkWidget* menu = gtk_menu_new();
        g_object_ref_sink(menu);
        BuiltMenu out;
        out.menu = std::shared_ptr<void>(menu, [](void* m) {
            gtk_widget_destroy(GTK_WIDGET(m));
            g_object_unref(m);
        });
        fill(menu, entries, false, clicked, out.items);
        return out;
    }

    std::optional<std::string> create_icon(const IconSpec& spec, const BuiltMenu& menu) override {
        if (icons_.count(spec.id)) return "the tray icon " + spec.id + " exists already";
        if (auto unreachable = open_session_bus()) return unreachable;
        const std::string dir = spec.theme_dir.string();
        put_in_icon_search_path(dir);
        AppIndicator* indicator = app_indicator_new_with_path(spec.id.c_str(), spec.icon_name.c_str(),
                                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
        if (!indicator) return std::string("the tray icon could not be made");
        app_indicator_set_title(indicator, spec.title.c_str());
        app_indicator_set_menu(indicator, GTK_MENU(menu.menu.get()));
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
        icons_.emplace(spec.id, indicator);
        menus_[spec.id] = menu.menu;
        return std::nullopt;
    }

    bool has_icon(std::string_view id) override { return icons_.find(std::string(id)) != icons_.end(); }

    bool set_title(std::string_view id, const std::string& title) override {
        auto it = icons_.find(std::string(id));
        if (it == icons_.end()) return false;
        app_indicator_set_title(it->second, title.c_str());
        return true;
    }

    bool set_icon(std::string_view id, const std::string& icon_name) override {
        auto it = icons_.find(std::string(id));
        if (it == icons_.end()) return false;
        app_indicator_set_icon_full(it->second, icon_name.c_str(), nullptr);
        return true;
    }

    bool set_menu(std::string_view id, const BuiltMenu& menu) override {
        auto it = icons_.find(std::string(id));
        if (it == icons_.end()) return false;
        app_indicator_set_menu(it->second, GTK_MENU(menu.menu.get()));
        // The old menu goes once its record is replaced; the icon holds this one.
        menus_[it->first] = menu.menu;
        return true;
    }

    std::optional<std::string> item_text(void* item) override {
        const gchar* text = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
        if (!text) return std::nullopt;
        return std::string(text);
    }

    bool set_item_text(void* item, const std::string& text) override {
        gtk_menu_item_set_label(GTK_MENU_ITEM(item), text.c_str());
        return true;
    }

    void remove_icon(std::string_view id) override {
        auto it = icons_.find(std::string(id));
        if (it == icons_.end()) return;
        // Passive first: the panel drops the item even if the object lingers.
        app_indicator_set_status(it->second, APP_INDICATOR_STATUS_PASSIVE);
        // The change goes out on the bus's own thread: see it sent before the
        // process can end, or the panel keeps showing the item.
        if (bus_) g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
        g_object_unref(it->second);
        icons_.erase(it);
        menus_.erase(std::string(id));
    }

private:
    // With no tray panel on the bus, the indicator falls back to an icon of
    // its own, and looks for its folder in the default icon theme's search
    // path. That search reads on past the end of the path when the folder
    // isn't in it (a fault of the library, seen as a crash as the desktop
    // quits). With the folder already there, it ends where it finds it.
    static void put_in_icon_search_path(const std::string& dir) {
        GtkIconTheme* theme = gtk_icon_theme_get_default();
        if (!theme) return;
        gchar** path = nullptr;
        gint count = 0;
        gtk_icon_theme_get_search_path(theme, &path, &count);
        bool present = false;
        for (gint i = 0; i < count && !present; ++i) present = path[i] && dir == path[i];
        g_strfreev(path);
        if (!present) gtk_icon_theme_append_search_path(theme, dir.c_str());
    }

    // The indicator reaches the panel over the process's shared session-bus
    // connection, and given none it never shows and says nothing. So the
    // connection is opened here first, a few times when the bus is slow to
    // take it, and held for the tray's life: a bus that stays out of reach is
    // an error with its reason.
    std::optional<std::string> open_session_bus() {
        if (bus_) return std::nullopt;
        constexpr int kAttempts = 4;
        std::string why;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            if (attempt > 0) g_usleep(static_cast<gulong>(250000 * attempt));
            GError* error = nullptr;
            bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
            if (bus_) return std::nullopt;
            why = error ? error->message : "no reason given";
            g_clear_error(&error);
        }
        return "the tray icon could not reach the session bus: " + why;
    }

    GDBusConnection* bus_ = nullptr;
    std::map<std::string, AppIndicator*> icons_;
    std::map<std::string, std::shared_ptr<void>> menus_;
};

}  // namespace

std::unique_ptr<TrayToolkit> make_gtk_tray() { return std::make_unique<GtkTray>(); }

}  // namespace tarnwick::ui::gtk
