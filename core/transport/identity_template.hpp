#pragma once
// Identity placeholders in documents from Control, so that one document can
// address many devices: every text value that contains "${" has, in this
// order, "${identity.device_id}", "${identity.device_name}" ("unknown" when
// the device has no name), "${identity.api_key}", "${identity.api_url}" and
// "${api_url}" replaced. Member names, numbers, booleans and null stay.
//
// The device key is a secret: "${identity.api_key}" is filled only into the
// document's own `transport.username` and `transport.password` (a session
// configuration's credentials) and left as written everywhere else. A
// command's agent configuration is filled again, as a document of its own,
// when it is applied.

#include <boost/json/value.hpp>

#include <optional>
#include <string>

namespace strell_core::transport {

struct IdentityValues {
    std::string device_id;
    std::optional<std::string> device_name;
    std::string api_key;
    std::string api_url;
};

// Fills the document in place; the device key goes only into the
// `username` and `password` of its `transport`, the agent's own router login.
void templated_identity(boost::json::value& doc, const IdentityValues& identity);

// The same for a command from the inbox, where anyone who may publish on it
// can put a document: the device key goes only into the one place the agent's
// own router login needs it, the `username` and `password` of an
// UPDATE_AGENT_CONFIG's `agent_config.transport`; everywhere else
// "${identity.api_key}" stays as written, so no command can carry the key
// elsewhere.
void templated_command(boost::json::value& doc, const IdentityValues& identity);

// For any identity record with these members.
template <class Identity>
    requires requires(const Identity& i) {
        i.device_id;
        i.device_name;
        i.api_key;
        i.api_url;
    }
IdentityValues identity_values(const Identity& i) {
    return IdentityValues{i.device_id, i.device_name, i.api_key, i.api_url};
}

template <class Identity>
    requires requires(const Identity& i) { identity_values(i); }
void templated_identity(boost::json::value& doc, const Identity& i) {
    templated_identity(doc, identity_values(i));
}

}  // namespace strell_core::transport
