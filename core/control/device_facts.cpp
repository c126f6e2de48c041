/*
 * Gathers what a device tells about itself, picks a default name for it, and turns the parts of an
 * identity into a session. The device facts and the default name draw on the same computer name,
 * which may be missing; the session is built from a config value that has the identity put into it
 * first.
 */
#include "core/control/device_facts.hpp"

#include "core/platform/computer_name.hpp"
#include "core/platform/env.hpp"
#include "core/platform/os.hpp"
#include "core/transport/identity_template.hpp"

namespace strell_core::control {

boost::json::object agent_facts() {
    boost::json::object facts;
    facts["os"] = platform::os_name();
    facts["arch"] = platform::arch();
    facts["agent_version"] = STRELL_VERSION;
    return facts;
}

boost::json::object device_facts(std::string_view device_name, ClientKind client) {
    boost::json::object facts;
    facts["device_name"] = device_name;
    facts["os"] = platform::os_name();
    facts["strell_version"] = STRELL_VERSION;
    facts["client"] = client == ClientKind::Cli ? "cli" : "desktop";
    // The key is left out, not set to null, when no name is found.
    if (auto host = computer_name()) facts["hostname"] = *host;
    return facts;
}

std::optional<std::string> computer_name() { return platform::computer_name(); }

std::string default_device_name_from(const std::optional<std::string>& user,
                                     const std::optional<std::string>& computer) {
    std::optional<std::string> host;
    if (computer) {
        const std::string_view name = *computer;
        // Without a dot, find gives npos and the whole name is kept; "box.local" gives "box",
        // while ".local" has nothing before its dot and stays whole.
        const std::string_view before_dot = name.substr(0, name.find('.'));
        host = std::string(before_dot.empty() ? name : before_dot);
    }
    if (user && host) return *user + "@" + *host;
    // Names under 3 bytes aren't used alone: a host "pc" becomes "pc-strell", and a user "ab"
    // without a host falls through to "strell-device".
    if (host) return host->size() >= 3 ? *host : *host + "-strell";
    if (user && user->size() >= 3) return *user;
    return "strell-device";
}

std::string default_device_name() {
    std::optional<std::string> user;
    for (std::string_view var : {"USER", "LOGNAME", "USERNAME"}) {
        user = platform::env_nonempty_text(var);
        if (user) break;
    }
    return default_device_name_from(user, computer_name());
}

Result<state::Session> save_identity(boost::json::value blob, std::string device_id, std::string api_key,
                                     std::optional<std::string> device_name, std::optional<std::string> org_id,
                                     std::string_view api_base) {
    state::Identity identity{std::move(device_id), std::move(api_key), std::string(api_base), std::move(device_name),
                             std::move(org_id)};
    transport::templated_identity(blob, identity);
    // A null config starts as an empty object; one of another kind, such as an array, gets no
    // identity and goes to session_from_config without it.
    if (blob.is_null()) blob = boost::json::object();
    if (blob.is_object()) blob.as_object()["identity"] = state::identity_json(identity);
    auto session = state::session_from_config(blob);
    if (!session) return unexpected(std::move(session.error()));
    return state::apply_session_fields(std::move(*session), blob);
}

}  // namespace strell_core::control
