#include "core/transport/identity_template.hpp"

#include <boost/json.hpp>

#include "core/transport/keys.hpp"

namespace strell_core::transport {

namespace {

// `with_key`: the device key is filled in too; only the transport's
// credentials get it, so that a document can't copy the key into a key
// expression, an endpoint or a routing policy that others read.
void fill(boost::json::value& v, const IdentityValues& id, bool with_key) {
    if (auto* s = v.if_string()) {
        std::string_view text(*s);
        if (text.find("${") == std::string_view::npos) return;
        std::string out(text);
        out = fill_route(out, "${identity.device_id}", id.device_id);
        out = fill_route(out, "${identity.device_name}", id.device_name ? *id.device_name : std::string("unknown"));
        if (with_key) out = fill_route(out, "${identity.api_key}", id.api_key);
        out = fill_route(out, "${identity.api_url}", id.api_url);
        out = fill_route(out, "${api_url}", id.api_url);
        *s = out;
    } else if (auto* o = v.if_object()) {
        for (auto& member : *o) fill(member.value(), id, false);
    } else if (auto* a = v.if_array()) {
        for (auto& element : *a) fill(element, id, false);
    }
}

// Fills the key into the `username` and `password` of a configuration's
// `transport`, the one place the agent's own router login needs it.
void fill_transport_logins(boost::json::value& config, const IdentityValues& identity) {
    auto* top = config.if_object();
    auto* transport = top ? top->if_contains("transport") : nullptr;
    auto* logins = transport ? transport->if_object() : nullptr;
    if (!logins) return;
    for (std::string_view member : {"username", "password"})
        if (auto* v = logins->if_contains(member)) fill(*v, identity, true);
}

}  // namespace

void templated_identity(boost::json::value& doc, const IdentityValues& identity) {
    fill(doc, identity, false);
    fill_transport_logins(doc, identity);
}

void templated_command(boost::json::value& doc, const IdentityValues& identity) {
    fill(doc, identity, false);
    auto* command = doc.if_object();
    if (!command) return;
    const auto* type = command->if_contains("type");
    auto* config = command->if_contains("agent_config");
    if (type && type->is_string() && type->as_string() == "UPDATE_AGENT_CONFIG" && config)
        fill_transport_logins(*config, identity);
}

}  // namespace strell_core::transport
