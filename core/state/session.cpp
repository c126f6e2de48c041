/*
 * Carries a device session between Control's registration configuration, the in-memory record and
 * the JSON file under the data root. session_from_config builds and checks a new session,
 * apply_session_fields attaches the settings left over, and save_session writes the result.
 * load_session reads it back and tells a missing file from a broken one. The functions keep no
 * state between calls and hand most failures back as error values.
 */
#include "core/state/session.hpp"

#include <chrono>

#include "core/files/fsutil.hpp"
#include "core/json/write.hpp"
#include "core/settings/paths.hpp"
#include "core/runtime/clock.hpp"

namespace strell_core::state {

namespace {

// A member that is a non-empty string; anything else counts as missing.
std::optional<std::string> nonempty_string(const boost::json::value* identity, std::string_view name) {
    // Checks the type as well as null, so an `identity` that is, say, a number ends as "missing
    // identity.device_id" instead of reaching as_object().
    if (!identity || !identity->is_object()) return std::nullopt;
    const boost::json::value* v = identity->as_object().if_contains(name);
    if (!v || !v->is_string() || v->as_string().empty()) return std::nullopt;
    return std::string(v->as_string());
}

bool is_integer_three(const boost::json::value& v) {
    // The same number can be held as signed or unsigned, so both count; 3.0 and "3" are refused. A
    // new schema version has to change this 3 together with kSessionSchemaVersion.
    return (v.is_int64() && v.as_int64() == 3) || (v.is_uint64() && v.as_uint64() == 3);
}

}  // namespace

Expected<Session, json::ReadError> read_session(std::string_view text) { return json::read_text<Session>(text); }

std::string write_session(const Session& session) { return json::write_pretty(session); }

Result<std::optional<Session>> load_session(const std::filesystem::path& root) {
    // Failures name the file: a user who reads one has to find it.
    const std::filesystem::path file = paths::session_file(root);
    auto bytes = fsutil::read_file_if_present(file);
    if (!bytes) return unexpected(fsutil::read_failure(file.string(), bytes.error()));
    // A missing file is a success that holds no session; the error branch above is for a file that
    // could not be read.
    if (!*bytes) return std::optional<Session>{};
    auto session = read_session(**bytes);
    if (!session) return unexpected(CoreError::json(file.string() + ": " + session.error().text()));
    // Checked only after the whole document was read, so a file of another version that also lacks
    // a required member fails above as a JSON error.
    if (session->schema_version != kSessionSchemaVersion)
        return unexpected(CoreError::unsupported_session_schema(std::to_string(session->schema_version)));
    return std::optional<Session>(std::move(*session));
}

Result<void> save_session(const std::filesystem::path& session_path, const Session& session) {
    if (std::error_code ec = fsutil::write_file_creating_dirs(session_path, write_session(session)))
        return unexpected(fsutil::write_failure(session_path.string(), ec));
    return {};
}

Result<void> remove_session(const std::filesystem::path& root) {
    std::error_code ec;
    std::filesystem::remove(paths::session_file(root), ec);
    // Not-found counts as success, so removing twice gives the same answer.
    if (ec && !fsutil::is_not_found(ec)) return unexpected(CoreError::io(ec));
    return {};
}

Result<Session> session_from_config(const boost::json::value& config) {
    if (!config.is_object()) return unexpected(CoreError::unsupported_session_schema("none"));
    const boost::json::object& obj = config.as_object();
    const boost::json::value* version = obj.if_contains("schema_version");
    if (!version) return unexpected(CoreError::unsupported_session_schema("none"));
    if (!is_integer_three(*version)) return unexpected(CoreError::unsupported_session_schema(json::to_text(*version)));

    const boost::json::value* identity = obj.if_contains("identity");
    if (!identity) return unexpected(CoreError::onboarding("missing identity"));
    Session s;
    s.identity.device_name = nonempty_string(identity, "device_name");
    // identity_json writes "unknown" for an absent name; turning it back into none here lets an
    // identity survive the round trip.
    if (s.identity.device_name == "unknown") s.identity.device_name.reset();
    s.identity.org_id = nonempty_string(identity, "org_id");
    const std::pair<std::string_view, std::string Identity::*> required[] = {
        {"device_id", &Identity::device_id}, {"api_key", &Identity::api_key}, {"api_url", &Identity::api_url}};
    // Table order decides which gap is reported: with both api_key and api_url absent, the message
    // names api_key. Messages carry the member's name, not its value.
    for (const auto& [name, member] : required) {
        auto v = nonempty_string(identity, name);
        if (!v) return unexpected(CoreError::onboarding("missing identity." + std::string(name)));
        s.identity.*member = std::move(*v);
    }

    const boost::json::value* transport = obj.if_contains("transport");
    if (!transport) return unexpected(CoreError::onboarding("missing transport"));
    auto t = json::read_value<TransportConfig>(*transport);
    if (!t) return unexpected(CoreError::onboarding("invalid transport: " + t.error().text()));
    if (t->kind != "zenoh") return unexpected(CoreError::onboarding("unsupported transport kind: " + t->kind));
    // Both empty is accepted as a transport without credentials; exactly one empty is refused.
    if (t->username.empty() != t->password.empty())
        return unexpected(
            CoreError::onboarding("incomplete transport credentials: both username and password are required"));
    s.transport = std::move(*t);

    // Without `routes` each entry stays none and the default key expressions hold; a present but
    // malformed one fails the whole session.
    if (const boost::json::value* routes = obj.if_contains("routes")) {
        auto r = json::read_value<Routes>(*routes);
        if (!r) return unexpected(invalid_routes_error(r.error().text()));
        s.routes = std::move(*r);
    }

    s.schema_version = kSessionSchemaVersion;
    // The time comes from the local clock, not from the configuration.
    s.created_unix = runtime::unix_seconds_now();
    return s;
}

Session apply_session_fields(Session session, const boost::json::value& config) {
    boost::json::value copy = config;
    if (copy.is_object()) {
        auto& obj = copy.as_object();
        // The stable form keeps the remaining members in their order: schema_version, identity, a,
        // b leaves schema_version, a, b. Dropping identity and transport also keeps the two
        // secrets from being written a second time inside first_config.
        obj.stable_erase("identity");
        obj.stable_erase("transport");
        obj.stable_erase("routes");
    }
    session.first_config = std::move(copy);
    return session;
}

boost::json::value identity_json(const Identity& identity) {
    boost::json::object o;
    o["device_id"] = identity.device_id;
    o["device_name"] = identity.device_name ? *identity.device_name : std::string("unknown");
    o["api_key"] = identity.api_key;
    o["api_url"] = identity.api_url;
    // An absent org_id is written as null, which nonempty_string reads back as none.
    if (identity.org_id) o["org_id"] = *identity.org_id;
    else o["org_id"] = nullptr;
    return o;
}

}  // namespace strell_core::state
