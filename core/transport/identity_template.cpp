#include "core/transport/identity_template.hpp"

#include <boost/json.hpp>

#include "core/transport/keys.hpp"

namespace strell_core::transport {

namespace {

void fill(boost::json::value& v, const IdentityValues& id) {
    if (auto* s = v.if_string()) {
        std::string_view text(*s);
        if (text.find("${") == std::string_view::npos) return;
        std::string out(text);
        out = fill_route(out, "${identity.device_id}", id.device_id);
        out = fill_route(out, "${identity.device_name}", id.device_name ? *id.device_name : std::string("unknown"));
        out = fill_route(out, "${identity.api_key}", id.api_key);
        out = fill_route(out, "${identity.api_url}", id.api_url);
        out = fill_route(out, "${api_url}", id.api_url);
        *s = out;
    } else if (auto* o = v.if_object()) {
        for (auto& member : *o) fill(member.value(), id);
    } else if (auto* a = v.if_array()) {
        for (auto& element : *a) fill(element, id);
    }
}

}  // namespace

void templated_identity(boost::json::value& doc, const IdentityValues& identity) { fill(doc, identity); }

}  // namespace strell_core::transport
