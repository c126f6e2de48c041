// A stand-in for the panel's StatusNotifierWatcher on the session bus: it
// takes the name org.kde.StatusNotifierWatcher, says a host is there, records
// the items that register, and lets the test read an item's properties and
// its dbusmenu layout and click its entries, over standard streams, one JSON
// object a line.
//
//   strell_sni_watcher [--file-manager]
//
// --file-manager: it also stands in for the session's file manager
// (org.freedesktop.FileManager1) and reports each ShowItems call as
// {"event":"show_items","uris":[...]}.
//
// It is the session's notification server too (org.freedesktop.Notifications)
// and reports each Notify call as {"event":"notify","app":A,"summary":S,
// "body":B}.
//
// Events: {"event":"ready"} once the name is ours; {"event":"registered",
// "service":S}; {"event":"signal","name":N} for each signal of the item;
// {"event":"gone"} when the item's connection leaves the bus.
// Requests ({"id":1,"op":...}):
//   item            -> {"props":{...},"menu":[{"id","label","enabled","type","children"}...]}
//                      ({"error":text} when no item registered or it doesn't answer)
//   click item      -> the dbusmenu Event "clicked" on that entry id

#include <gio/gio.h>

#include <boost/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

namespace json = boost::json;

namespace {

// Puts itself on the session bus as the tray's watcher and notification server, and on request as
// the file manager, and turns what happens there into JSON lines on standard output. Bus callbacks
// and the test's requests all run on the main thread's GLib loop; a second thread only reads and
// parses standard input and queues each request to that loop. A registration stores the item's
// address in `g_watcher`, which later item and click requests use for blocking calls back to the
// item. Because that state and the output lines are handled on one thread, neither needs a lock.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Both methods take the same arguments, a list of URIs and a string, so one handler can read
// either call.
constexpr const char* kFileManagerXml = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";

// The handler picks Notify's arguments by position, so their order here must match the indexes it
// uses: 0 is the application, 3 the summary and 4 the body.
constexpr const char* kNotificationsXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// The limit holds for each bus call, not for a whole request: an item request makes three calls in
// turn, so it can hold the loop for up to 30 seconds, and events that arrive meanwhile are
// reported afterwards.
constexpr int kCallWaitMs = 10'000;

struct Watcher {
    GDBusConnection* bus = nullptr;
    // Holds the sender's unique name when the item registered with a path, but otherwise the bus
    // name it passed. Empty means that nothing has registered yet, which the item request and the
    // property getter both test.
    std::string item_bus;   // the item's unique connection name
    std::string item_path;  // its object path
    guint vanish_watch = 0;
    guint signal_watch = 0;
};
// The GLib callbacks are registered with null user data, so they reach the connection and the
// current item through this global.
Watcher g_watcher;

// Serializing escapes newlines inside strings, so an object stays on one line whatever text it
// carries. The flush is needed because stdout to a pipe is buffered in blocks, and the test would
// otherwise wait for a line that is still in the buffer.
void emit(json::object line) {
    const std::string text = json::serialize(line);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Maps strings, object paths, booleans and 32-bit integers to their JSON counterparts and unwraps
// nested variants by recursion. Other types become GVariant's printed text, so an array of two
// strings arrives as the single string "['a', 'b']", not as a JSON array. The caller keeps its
// reference to `v`.
json::value variant_json(GVariant* v) {
    // g_variant_get_variant returns a new reference, so it is released once the inner value has
    // been converted.
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(v);
        json::value out = variant_json(inner);
        g_variant_unref(inner);
        return out;
    }
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
        return json::value(g_variant_get_string(v, nullptr));
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) return json::value(static_cast<bool>(g_variant_get_boolean(v)));
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) return json::value(g_variant_get_int32(v));
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) return json::value(g_variant_get_uint32(v));
    gchar* printed = g_variant_print(v, FALSE);
    json::value out(printed);
    g_free(printed);
    return out;
}

// Reports the signal's name and, when it has arguments, only the first of them: NewStatus with
// "Active" becomes {"event":"signal","name":"NewStatus","arg":"Active"}.
void on_item_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* params,
                    gpointer) {
    json::object line{{"event", "signal"}, {"name", name}};
    // A signal without arguments still carries an empty tuple, which has no child 0 to fetch.
    if (g_variant_n_children(params) > 0) {
        GVariant* first = g_variant_get_child_value(params, 0);
        line["arg"] = variant_json(first);
        g_variant_unref(first);
    }
    emit(std::move(line));
}

// GIO also calls this when the name has no owner at the time the watch starts, so "gone" can
// follow a registration that named an absent bus name.
void on_item_vanished(GDBusConnection*, const gchar*, gpointer) { emit({{"event", "gone"}}); }

// Works out where the item lives, then listens to it before announcing it. From sender ":1.42",
// the argument "/Item" gives service ":1.42/Item"; the argument "org.example.Item" gives
// "org.example.Item/StatusNotifierItem". A later registration replaces the stored address, so
// requests go to the latest item.
void register_item(const std::string& sender, const std::string& arg) {
    // Items name either their object path (on their own connection) or a bus name.
    g_watcher.item_bus = arg.starts_with('/') ? sender : arg;
    g_watcher.item_path = arg.starts_with('/') ? arg : "/StatusNotifierItem";
    const std::string service = g_watcher.item_bus + g_watcher.item_path;
    // The null member name subscribes to every signal of the item's interface at this path.
    g_watcher.signal_watch = g_dbus_connection_signal_subscribe(
        g_watcher.bus, g_watcher.item_bus.c_str(), "org.kde.StatusNotifierItem", nullptr, g_watcher.item_path.c_str(),
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &on_item_signal, nullptr, nullptr);
    g_watcher.vanish_watch = g_bus_watch_name_on_connection(g_watcher.bus, g_watcher.item_bus.c_str(),
                                                            G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr, &on_item_vanished,
                                                            nullptr, nullptr);
    g_dbus_connection_emit_signal(g_watcher.bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", service.c_str()), nullptr);
    emit({{"event", "registered"}, {"service", service}});
}

// Both declared methods take one string, so it is unpacked before the method is known; "&s"
// borrows it from `params`. A host registration is only acknowledged. The reply goes out after
// register_item has subscribed, so signals the item sends once it has its answer are caught.
void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
               GDBusMethodInvocation* invocation, gpointer) {
    const gchar* arg = nullptr;
    g_variant_get(params, "(&s)", &arg);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) register_item(sender, arg);
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// GDBus passes on only properties declared in the XML, so a name that matches neither test is
// RegisteredStatusNotifierItems. The builder has a definite type, which lets it end as an empty
// array when no item has registered.
GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                          gpointer) {
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    if (!g_watcher.item_bus.empty())
        g_variant_builder_add(&items, "s", (g_watcher.item_bus + g_watcher.item_path).c_str());
    return g_variant_builder_end(&items);
}

// Calls the registered item and blocks the loop until it answers or the wait runs out. Returns a
// reply the caller must unref, or null with `error` filled in; on success `error` is left as it
// was. A floating `params` is consumed by the call.
GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* params, std::string& error) {
    GError* e = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(g_watcher.bus, g_watcher.item_bus.c_str(), path.c_str(), interface,
                                                  method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallWaitMs, nullptr,
                                                  &e);
    if (!reply) {
        error = e ? e->message : "no answer";
        g_clear_error(&e);
    }
    return reply;
}

// One dbusmenu layout node, (ia{sv}av), as JSON.
json::object layout_json(GVariant* node) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    // The "@" formats hand out new references to the two containers, which are released at the
    // end.
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    // A dbusmenu server may leave out properties that have their default value, so the defaults
    // are put in first and overwritten by what was sent. A node (5, {'label': <'Quit'>}, [])
    // becomes id 5, label "Quit", enabled true, type "standard" and no children.
    json::object out{{"id", id}, {"label", ""}, {"enabled", true}, {"type", "standard"}};
    GVariantIter it;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    g_variant_iter_init(&it, props);
    // The key is borrowed, but the value is a new reference on each step, already taken out of its
    // variant, so the loop has to unref it.
    while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
        if (g_strcmp0(key, "label") == 0 || g_strcmp0(key, "enabled") == 0 || g_strcmp0(key, "type") == 0)
            out[key] = variant_json(value);
        g_variant_unref(value);
    }
    json::array kids;
    g_variant_iter_init(&it, children);
    GVariant* child = nullptr;
    // Each child is boxed in a variant; "v" opens the box, so the recursion gets a plain layout
    // node again.
    while (g_variant_iter_next(&it, "v", &child)) {
        kids.push_back(layout_json(child));
        g_variant_unref(child);
    }
    out["children"] = std::move(kids);
    g_variant_unref(props);
    g_variant_unref(children);
    return out;
}

// Asks the item for its Menu property, the object path where its dbusmenu lives. When the call
// fails the result is empty and `error` says why.
std::string menu_path(std::string& error) {
    GVariant* reply = call(g_watcher.item_path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), error);
    if (!reply) return {};
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    // The text belongs to `boxed`, so it is copied before the references are dropped.
    std::string path = g_variant_get_string(boxed, nullptr);
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return path;
}

// Reads all properties, then the menu's path, then its layout. A failure at any step gives an
// answer with only the error, even if the properties were already read.
json::object item_request() {
    if (g_watcher.item_bus.empty()) return {{"error", "no item registered"}};
    std::string error;
    GVariant* all = call(g_watcher.item_path, "org.freedesktop.DBus.Properties", "GetAll",
                         g_variant_new("(s)", "org.kde.StatusNotifierItem"), error);
    if (!all) return {{"error", error}};
    json::object props;
    GVariant* dict = g_variant_get_child_value(all, 0);
    GVariantIter it;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    g_variant_iter_init(&it, dict);
    while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
        props[key] = variant_json(value);
        g_variant_unref(value);
    }
    g_variant_unref(dict);
    g_variant_unref(all);

    const std::string path = menu_path(error);
    if (path.empty()) return {{"error", error}};
    // Parent 0 is the menu's root, depth -1 asks for the whole tree, and the empty list of names
    // asks for all properties.
    GVariant* layout = call(path, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), error);
    if (!layout) return {{"error", error}};
    // The reply is a revision number followed by the root node, hence child 1.
    GVariant* root = g_variant_get_child_value(layout, 1);
    json::object tree = layout_json(root);
    g_variant_unref(root);
    g_variant_unref(layout);
    // The root is only a container, so the answer carries its children, the menu's top-level
    // entries.
    return {{"props", std::move(props)}, {"menu", std::move(tree.at("children"))}};
}

// Success gives an empty object, to which handle_request adds the id: a click sent with id 2 is
// answered by {"id":2}. That means the item answered the call, not that the entry's action has
// finished.
json::object click_request(std::int32_t item) {
    std::string error;
    const std::string path = menu_path(error);
    if (path.empty()) return {{"error", error}};
    GVariant* reply = call(path, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", item, "clicked", g_variant_new_int32(0), 0u), error);
    if (!reply) return {{"error", error}};
    g_variant_unref(reply);
    return {};
}

// Carries one parsed line from the reading thread to the loop. The reader allocates it and
// handle_request deletes it.
struct Request {
    json::object body;
};

// Runs on the loop as an idle callback, so bus events already waiting go first, and requests are
// answered in the order they were read. Each needs a string "op", and a click also a numeric
// "item".
gboolean handle_request(gpointer data) {
    auto* req = static_cast<Request*>(data);
    // The id is sent back unchanged, whatever its JSON type, so the test can match answers to
    // requests; without one the answer has a null id.
    const json::value id = req->body.contains("id") ? req->body.at("id") : json::value(nullptr);
    const std::string op(req->body.at("op").as_string());
    json::object out;
    if (op == "item") out = item_request();
    else if (op == "click") out = click_request(static_cast<std::int32_t>(req->body.at("item").to_number<int>()));
    else out = {{"error", "unknown op " + op}};
    // Set after the operation, since each branch above replaces the whole object.
    out["id"] = id;
    emit(std::move(out));
    delete req;
    // Removing the source keeps GLib from calling this again with the request just deleted.
    return G_SOURCE_REMOVE;
}

void on_file_manager_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                            GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
    // Only the URI list is used. Its strings are borrowed, and the JSON array copies them before
    // the list is released.
    GVariant* uris = g_variant_get_child_value(params, 0);
    json::array list;
    GVariantIter it;
    const gchar* uri = nullptr;
    g_variant_iter_init(&it, uris);
    while (g_variant_iter_next(&it, "&s", &uri)) list.emplace_back(uri);
    g_variant_unref(uris);
    emit({{"event", g_strcmp0(method, "ShowItems") == 0 ? "show_items" : "show_folders"}, {"uris", std::move(list)}});
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

void on_notifications_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
    // Incremented before use, so the first notification gets id 1 and the next 2; the notification
    // specification doesn't allow 0. Each call gets a new id, even one that asks to replace an
    // earlier notification.
    static guint32 next_id = 0;
    if (g_strcmp0(method, "GetCapabilities") == 0) {
        // "^as" reads a plain C array of strings, which must end with a null pointer.
        const gchar* caps[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        return;
    }
    if (g_strcmp0(method, "GetServerInformation") == 0) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "tests", "1", "1.2"));
        return;
    }
    const gchar *app = nullptr, *summary = nullptr, *body = nullptr;
    g_variant_get_child(params, 0, "&s", &app);
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    emit({{"event", "notify"}, {"app", app}, {"summary", summary}, {"body", body}});
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++next_id));
}

// Ready once every name asked for is ours.
int g_names_pending = 0;
// Counts down on the loop's thread, one call for each name, so only the last name to arrive
// reports "ready".
void on_name_acquired(GDBusConnection*, const gchar*, gpointer) {
    if (--g_names_pending == 0) emit({{"event", "ready"}});
}
// Also called when a name can't be had in the first place, for instance because another program
// owns it. The event has been flushed by then, so it gets out although _exit skips stdio's own
// flushing.
void on_name_lost(GDBusConnection*, const gchar*, gpointer) {
    emit({{"event", "name_lost"}});
    ::_exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    const bool file_manager = argc > 1 && std::string(argv[1]) == "--file-manager";
    GError* error = nullptr;
    g_watcher.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!g_watcher.bus) {
        std::fprintf(stderr, "no session bus: %s\n", error ? error->message : "?");
        return 1;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&on_method, &on_get_property, nullptr, {}};
    // The object is registered before its name is asked for, so a client that sees the name appear
    // finds the object there. The other two services keep the same order.
    g_dbus_connection_register_object(g_watcher.bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, nullptr,
                                      nullptr, nullptr);
    // Must equal the number of names asked for below: the watcher, the notifications and, with the
    // option, the file manager. A new name needs this count raised, or "ready" comes too early.
    g_names_pending = file_manager ? 3 : 2;
    g_bus_own_name_on_connection(g_watcher.bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                 &on_name_acquired, &on_name_lost, nullptr, nullptr);
    GDBusNodeInfo* notifications = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
    // This interface declares no properties, so it has no getter.
    static const GDBusInterfaceVTable notifications_vtable = {&on_notifications_method, nullptr, nullptr, {}};
    g_dbus_connection_register_object(g_watcher.bus, "/org/freedesktop/Notifications", notifications->interfaces[0],
                                      &notifications_vtable, nullptr, nullptr, nullptr);
    g_bus_own_name_on_connection(g_watcher.bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                                 &on_name_acquired, &on_name_lost, nullptr, nullptr);
    if (file_manager) {
        GDBusNodeInfo* fm = g_dbus_node_info_new_for_xml(kFileManagerXml, nullptr);
        static const GDBusInterfaceVTable fm_vtable = {&on_file_manager_method, nullptr, nullptr, {}};
        g_dbus_connection_register_object(g_watcher.bus, "/org/freedesktop/FileManager1", fm->interfaces[0], &fm_vtable,
                                          nullptr, nullptr, nullptr);
        g_bus_own_name_on_connection(g_watcher.bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                                     &on_name_acquired, &on_name_lost, nullptr, nullptr);
    }
    // Reading blocks, so it gets its own thread while the loop serves the bus. g_idle_add may be
    // called from any thread and is the only way a request crosses over.
    std::thread([] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.empty()) continue;
            g_idle_add(&handle_request, new Request{json::parse(line).as_object()});
        }
        // The test is gone: so is the watcher, without running its statics
        // under the main loop.
        std::fflush(stdout);
        ::_exit(0);
    }).detach();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // Nothing quits this loop; the process ends through _exit, when standard input closes or a
    // name is lost.
    g_main_loop_run(loop);
    return 0;
}
