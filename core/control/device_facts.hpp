#pragma once
// What the device tells Control about itself when it registers or enrols, the
// name it proposes when the user gave none, and save_identity: the one step
// that turns Control's answer (the granted identity and its configuration
// blob) into a Session. Nothing here sends a request or writes a file.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/state/session.hpp"

namespace strell_core::control {

// {"os", "arch", "agent_version"}: registration metadata, and the tail of
// every enrolment body.
boost::json::object agent_facts();

enum class ClientKind { Cli, Desktop };

// {"device_name", "os", "strell_version", "client", "hostname"}, hostname
// left out when the computer has no name.
boost::json::object device_facts(std::string_view device_name, ClientKind client);

// The computer's name, when it has one.
std::optional<std::string> computer_name();

// The proposed name from a user name and a computer name (either may be
// unknown): "user@host" with the host cut before its first full stop; a lone
// name of fewer than 3 bytes gets "-strell" (host) or gives way to
// "strell-device" (user).
std::string default_device_name_from(const std::optional<std::string>& user,
                                     const std::optional<std::string>& computer);

// The same from USER, LOGNAME or USERNAME (the first set and not empty) and
// computer_name().
std::string default_device_name();

// The session Control's blob describes for the granted identity: the
// identity's placeholders are filled in everywhere in the blob, its
// `identity` member is replaced by the identity, and the whole is read as a
// session whose first_config is the rest of the blob. A null blob counts as
// an empty object. `api_base` is the base of the client that registered.
Result<state::Session> save_identity(boost::json::value blob, std::string device_id, std::string api_key,
                                     std::optional<std::string> device_name, std::optional<std::string> org_id,
                                     std::string_view api_base);

}  // namespace strell_core::control
