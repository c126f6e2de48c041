/*
 * Keeps one dark-or-not flag in step with the desktop. Both change callbacks carry no value
 * onward: they only trigger a refresh, which asks the sources again in their fixed order, so a
 * signal from the lower-ranking source can't override the portal. Listeners hear of it only when
 * the flag flips. The callbacks hold a bare pointer to the object, so it must stay at one address
 * and undo its subscriptions before it goes.
 */
#include "app/ui/gtk/system_scheme.hpp"

#include <gio/gio.h>

#include <cstring>
#include <optional>
#include <string>

namespace tarnwick::ui::gtk {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";
constexpr int kPortalWaitMs = 500;

// The value inside any number of variant wrappings (Read wraps it twice).
GVariant* unwrap(GVariant* v) {
    // Takes a reference of its own, so the caller releases both the argument and the result, even
    // when there was nothing to unwrap.
    GVariant* inner = g_variant_ref(v);
    while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
        GVariant* next = g_variant_get_variant(inner);
        g_variant_unref(inner);
        inner = next;
    }
    return inner;
}

// Blocks the caller while it waits, up to 500 ms per method, so about a second when neither call
// is answered. A reply that isn't a uint32 counts as no answer, and the next method is tried.
std::optional<unsigned> portal_scheme(GDBusConnection* bus) {
    for (const char* method : {"ReadOne", "Read"}) {
        GError* error = nullptr;
        // Without auto-start, a portal that isn't running fails the call instead of being launched
        // by it.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, kPortalName, kPortalPath, kSettingsInterface, method, g_variant_new("(ss)", kAppearance, kColorScheme),
            nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kPortalWaitMs, nullptr, &error);
        if (!reply) {
            g_clear_error(&error);
            continue;
        }
        GVariant* child = g_variant_get_child_value(reply, 0);
        GVariant* value = unwrap(child);
        std::optional<unsigned> out;
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(value);
        g_variant_unref(value);
        g_variant_unref(child);
        g_variant_unref(reply);
        if (out) return out;
    }
    return std::nullopt;
}

constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";

// The desktop's interface settings, when they have the key.
GSettings* interface_settings() {
    // g_settings_new aborts the process when the schema isn't installed, and so does reading a key
    // the schema lacks; hence both are looked up first.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return nullptr;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, kInterfaceSchema, TRUE);
    if (!schema) return nullptr;
    GSettings* settings = g_settings_schema_has_key(schema, kColorScheme) ? g_settings_new(kInterfaceSchema) : nullptr;
    g_settings_schema_unref(schema);
    return settings;
}

std::optional<std::string> gsettings_scheme(GSettings* settings) {
    if (!settings) return std::nullopt;
    gchar* value = g_settings_get_string(settings, kColorScheme);
    std::optional<std::string> out;
    if (value) out = value;
    g_free(value);
    return out;
}

void on_gsettings_changed(GSettings*, const gchar*, gpointer data) { static_cast<SystemScheme*>(data)->refresh(); }

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        gpointer data) {
    const gchar* space = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // The two strings are borrowed from params, but the variant comes with a reference that has to
    // be dropped.
    g_variant_get(params, "(&s&sv)", &space, &key, &value);
    const bool ours = std::strcmp(space, kAppearance) == 0 && std::strcmp(key, kColorScheme) == 0;
    if (value) g_variant_unref(value);
    if (ours) static_cast<SystemScheme*>(data)->refresh();
}

}  // namespace

bool portal_value_prefers_dark(unsigned value) { return value == 1; }

bool gsettings_value_prefers_dark(const char* value) { return value && std::strcmp(value, "prefer-dark") == 0; }

// The bus connection is shared by the process and can outlive this object, so dropping the
// reference alone wouldn't stop the callbacks.
SystemScheme::~SystemScheme() {
    if (auto* settings = static_cast<GSettings*>(settings_)) {
        g_signal_handlers_disconnect_by_data(settings, this);
        g_object_unref(settings);
    }
    auto* bus = static_cast<GDBusConnection*>(bus_);
    if (bus && subscription_) g_dbus_connection_signal_unsubscribe(bus, subscription_);
    if (bus) g_object_unref(bus);
}

void SystemScheme::start() {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (auto* bus = static_cast<GDBusConnection*>(bus_)) {
        subscription_ = g_dbus_connection_signal_subscribe(bus, kPortalName, kSettingsInterface, "SettingChanged",
                                                           kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                           &on_setting_changed, this, nullptr);
    }
    if (GSettings* settings = interface_settings()) {
        settings_ = settings;
        g_signal_connect(settings, (std::string("changed::") + kColorScheme).c_str(), G_CALLBACK(&on_gsettings_changed),
                         this);
    }
    // Read after subscribing, so that a change made in between isn't missed. Listeners aren't told
    // of this first value.
    read();
}

void SystemScheme::add_listener(std::function<void()> changed) { listeners_.push_back(std::move(changed)); }

void SystemScheme::refresh() {
    const bool dark = dark_;
    read();
    // One switch may be signalled by both sources; the second refresh finds the flag unchanged and
    // stays silent.
    if (dark_ == dark) return;
    for (const auto& listener : listeners_) listener();
}

void SystemScheme::read() {
    if (auto* bus = static_cast<GDBusConnection*>(bus_))
        if (auto scheme = portal_scheme(bus)) {
            // An answer of 0 is still an answer: with the portal at 0 and GSettings at
            // "prefer-dark", the flag ends up false.
            dark_ = portal_value_prefers_dark(*scheme);
            return;
        }
    const auto value = gsettings_scheme(static_cast<GSettings*>(settings_));
    dark_ = value && gsettings_value_prefers_dark(value->c_str());
}

}  // namespace tarnwick::ui::gtk
