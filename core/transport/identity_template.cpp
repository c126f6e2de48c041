#include "core/transport/identity_template.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <vector>

#include "core/transport/keys.hpp"

namespace strell_core::transport {

namespace {

// The texts that get the device key; every other text keeps its key placeholder.
using KeyedTexts = std::vector<const boost::json::value*>;

void fill(boost::json::value& v, const IdentityValues& id, const KeyedTexts* keyed) {
    if (auto* s = v.if_string()) {
        std::string_view text(*s);
        if (text.find("${") == std::string_view::npos) return;
        const bool with_key = !keyed || std::find(keyed->begin(), keyed->end(), &v) != keyed->end();
        std::string out(text);
        out = fill_route(out, "${identity.device_id}", id.device_id);
        out = fill_route(out, "${identity.device_name}", id.device_name ? *id.device_name : std::string("unknown"));
        if (with_key) out = fill_route(out, "${identity.api_key}", id.api_key);
        out = fill_route(out, "${identity.api_url}", id.api_url);
        out = fill_route(out, "${api_url}", id.api_url);
        *s = out;
    } else if (auto* o = v.if_object()) {
        for (auto& member : *o) fill(member.value(), id, keyed);
    } else if (auto* a = v.if_array()) {
        for (auto& element : *a) fill(element, id, keyed);
    }
}

}  // namespace

void templated_identity(boost::json::value& doc, const IdentityValues& identity) { fill(doc, identity, nullptr); }

void templated_command(boost::json::value& doc, const IdentityValues& identity) {
    KeyedTexts keyed;
    if (const auto* obj = doc.if_object()) {
        const auto* type = obj->if_contains("type");
        const auto* config = obj->if_contains("agent_config");
        const bool config_update = type && type->is_string() && type->as_string() == "UPDATE_AGENT_CONFIG";
        if (config_update && config && config->is_object()) {
            if (const auto* t = config->as_object().if_contains("transport"); t && t->is_object()) {
                for (const char* login : {"username", "password"})
                    if (const auto* text = t->as_object().if_contains(login)) keyed.push_back(text);
            }
        }
    }
    fill(doc, identity, &keyed);
}

}  // namespace strell_core::transport
