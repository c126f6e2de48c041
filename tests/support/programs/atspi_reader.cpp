// What a screen reader is told of an application: its accessible objects as
// the session's accessibility bus (AT-SPI) gives them, printed once as one
// JSON object and the program ends.
//
//   strell_atspi_reader APP      -> {"windows":[{"role","name","states":[...],"children":[...]}]}
//                                   ({"error":text} when no application of that name is there)
//
// Roles and states are AT-SPI's own names ("push button", "expandable").
// Objects deeper than 60 levels, and children past the first 400 of one
// object, are left out.

#include <atspi/atspi.h>

#include <boost/json.hpp>

#include <cstdio>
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
    for (guint i = 0; states && i < states->len; ++i) {
        const auto state = g_array_index(states, AtspiStateType, i);
        GEnumClass* names = static_cast<GEnumClass*>(g_type_class_ref(ATSPI_TYPE_STATE_TYPE));
        if (GEnumValue* v = g_enum_get_value(names, state)) out.emplace_back(v->value_nick);
        g_type_class_unref(names);
    }
    if (states) g_array_free(states, TRUE);
    g_object_unref(set);
    return out;
}

json::object node(AtspiAccessible* a, int depth) {
    json::object out;
    out["role"] = text_of(atspi_accessible_get_role_name(a, nullptr));
    out["name"] = text_of(atspi_accessible_get_name(a, nullptr));
    out["description"] = text_of(atspi_accessible_get_description(a, nullptr));
    out["states"] = states_of(a);
    json::array children;
    if (depth < kMaxDepth) {
        const int n = atspi_accessible_get_child_count(a, nullptr);
        for (int i = 0; i < n && i < kMaxChildren; ++i) {
            AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, nullptr);
            if (!child) continue;
            children.emplace_back(node(child, depth + 1));
            g_object_unref(child);
        }
    }
    out["children"] = std::move(children);
    return out;
}

void print(const json::object& o) {
    const std::string text = json::serialize(o);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: strell_atspi_reader APP\n");
        return 2;
    }
    const std::string wanted = argv[1];
    atspi_init();
    AtspiAccessible* desktop = atspi_get_desktop(0);
    const int n = desktop ? atspi_accessible_get_child_count(desktop, nullptr) : 0;
    for (int i = 0; i < n; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app) continue;
        if (text_of(atspi_accessible_get_name(app, nullptr)) == wanted) {
            print({{"windows", node(app, 0).at("children")}});
            g_object_unref(app);
            return 0;
        }
        g_object_unref(app);
    }
    print({{"error", "no application named " + wanted + " on the accessibility bus"}});
    return 0;
}
