// What a screen reader is told of an application: the accessible objects of
// the roles asked for, as the session's accessibility bus (AT-SPI) gives
// them, printed once as one JSON object; then the program ends.
//
//   strell_atspi_reader APP ROLE...  -> {"objects":[{"role","name","description","states":[...]}...]}
//                                       in tree order, over every application of that name
//                                       ({"error":text} when there is none)
//
// Roles and states are AT-SPI's own names ("push button", "expandable").
// Only the objects asked for are read whole: a page's tree is hundreds of
// objects, each a round trip to the process that draws it.

#include <atspi/atspi.h>

#include <boost/json.hpp>

#include <cstdio>
#include <set>
#include <string>

namespace json = boost::json;

namespace {

constexpr int kMaxDepth = 60;
constexpr int kMaxChildren = 400;

std::string text_of(gchar* owned) {
    std::string out = owned ? owned : "";
    g_free(owned);
    return out;
}

json::array states_of(AtspiAccessible* a) {
    json::array out;
    AtspiStateSet* set = atspi_accessible_get_state_set(a);
    if (!set) return out;
    GArray* states = atspi_state_set_get_states(set);
    auto* names = static_cast<GEnumClass*>(g_type_class_ref(ATSPI_TYPE_STATE_TYPE));
    for (guint i = 0; states && i < states->len; ++i)
        if (GEnumValue* v = g_enum_get_value(names, g_array_index(states, AtspiStateType, i))) out.emplace_back(v->value_nick);
    g_type_class_unref(names);
    if (states) g_array_free(states, TRUE);
    g_object_unref(set);
    return out;
}

void walk(AtspiAccessible* a, int depth, const std::set<std::string>& roles, json::array& out) {
    const std::string role = text_of(atspi_accessible_get_role_name(a, nullptr));
    if (roles.count(role)) {
        out.push_back(json::object{{"role", role},
                                   {"name", text_of(atspi_accessible_get_name(a, nullptr))},
                                   {"description", text_of(atspi_accessible_get_description(a, nullptr))},
                                   {"states", states_of(a)}});
    }
    if (depth >= kMaxDepth) return;
    const int n = atspi_accessible_get_child_count(a, nullptr);
    for (int i = 0; i < n && i < kMaxChildren; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, nullptr);
        if (!child) continue;
        walk(child, depth + 1, roles, out);
        g_object_unref(child);
    }
}

void print(const json::object& o) {
    const std::string text = json::serialize(o);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: strell_atspi_reader APP ROLE...\n");
        return 2;
    }
    const std::string wanted = argv[1];
    const std::set<std::string> roles(argv + 2, argv + argc);
    atspi_init();
    AtspiAccessible* desktop = atspi_get_desktop(0);
    // Every application of that name: one that has just ended may be listed
    // a moment longer, without windows.
    const int n = desktop ? atspi_accessible_get_child_count(desktop, nullptr) : 0;
    json::array objects;
    int found = 0;
    for (int i = 0; i < n; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app) continue;
        if (text_of(atspi_accessible_get_name(app, nullptr)) == wanted) {
            ++found;
            walk(app, 0, roles, objects);
        }
        g_object_unref(app);
    }
    if (found == 0) print({{"error", "no application named " + wanted + " on the accessibility bus"}});
    else print({{"objects", std::move(objects)}});
    return 0;
}
