/*
 * Makes one blocking call on the session bus and reduces each way it can fail (no bus, no URI, an
 * error reply, a timeout) to false.
 */
#include "app/ui/gtk/file_manager.hpp"

#include <gio/gio.h>

namespace tarnwick::ui::gtk {

namespace {
constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
// A file manager started by the bus for this call needs a moment.
constexpr int kShowItemsWaitMs = 5'000;
}  // namespace

bool show_items_on_bus(const std::filesystem::path& file) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    // g_filename_to_uri gives null for a relative path, so the file is first resolved against the
    // working directory.
    const std::filesystem::path absolute = std::filesystem::absolute(file);
    gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, nullptr);
    bool shown = false;
    if (uri) {
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&uris, "s", uri);
        GError* error = nullptr;
        // g_variant_new uses up the builder and the call takes the floating tuple, so neither is
        // freed here.
        GVariant* reply = g_dbus_connection_call_sync(bus, kFileManagerName, kFileManagerPath, kFileManagerName,
                                                      "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, kShowItemsWaitMs, nullptr, &error);
        // The reply's content isn't read: getting one at all means the call succeeded.
        shown = reply != nullptr;
        if (reply) g_variant_unref(reply);
        g_clear_error(&error);
        g_free(uri);
    }
    g_object_unref(bus);
    return shown;
}

}  // namespace tarnwick::ui::gtk
