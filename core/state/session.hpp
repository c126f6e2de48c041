#pragma once
// The device session (session.json in the data root): the identity the device
// presents to Control, its Zenoh transport settings, the key expressions of
// its channels, and what remains to apply of the settings sent at
// registration. The file holds two secrets (api_key, password): it is created
// private to the user, and neither value goes into a log or a message here.

#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/json/record.hpp"

namespace strell_core::state {

inline constexpr std::uint32_t kSessionSchemaVersion = 3;

struct Identity {
    std::string device_id;
    std::string api_key;
    std::string api_url;
    std::optional<std::string> device_name;
    std::optional<std::string> org_id;
    friend bool operator==(const Identity&, const Identity&) = default;
};

struct TransportConfig {
    std::string kind;
    std::vector<std::string> endpoints;
    std::string username;
    std::string password;
    friend bool operator==(const TransportConfig&, const TransportConfig&) = default;
};

// Key expressions that replace a channel's default one; absent entries keep
// the default.
struct Routes {
    std::optional<std::string> inbox;
    std::optional<std::string> lifecycle;
    std::optional<std::string> command_result;
    std::optional<std::string> model_status;
    std::optional<std::string> deploy_progress;
    std::optional<std::string> logs;
    std::optional<std::string> metrics;
    std::optional<std::string> model_results;
    std::optional<std::string> analytics;
    friend bool operator==(const Routes&, const Routes&) = default;
};

struct Session {
    std::uint32_t schema_version = kSessionSchemaVersion;
    Identity identity;
    TransportConfig transport;
    Routes routes;
    std::uint64_t created_unix = 0;  // whole seconds since 1970-01-01 UTC
    // Control's registration settings still to be applied once.
    std::optional<boost::json::value> first_config;
    friend bool operator==(const Session&, const Session&) = default;
};

// Reads a session document from JSON text (object or array form). The schema
// version is not judged here; load_session does that.
Expected<Session, json::ReadError> read_session(std::string_view text);

// The document as session.json holds it: two-space indent, no line break at
// the end; absent optional members are left out.
std::string write_session(const Session& session);

// Reads session.json under the data root. None when the file does not exist.
Result<std::optional<Session>> load_session(const std::filesystem::path& root);

// Writes the document whole to `session_path` (paths::session_file(root)).
Result<void> save_session(const std::filesystem::path& session_path, const Session& session);

// Deletes session.json; a missing file is success.
Result<void> remove_session(const std::filesystem::path& root);

// Builds a new session from the configuration Control hands out at
// registration, created now, without first_config.
Result<Session> session_from_config(const boost::json::value& config);

// The session with first_config set to the configuration minus its identity,
// transport and routes members.
Session apply_session_fields(Session session, const boost::json::value& config);

// The identity as session_from_config expects it under `identity`.
boost::json::value identity_json(const Identity& identity);

}  // namespace strell_core::state

template <>
struct strell_core::json::Record<strell_core::state::Identity> {
    using T = strell_core::state::Identity;
    static constexpr std::string_view name = "Identity";
    static constexpr auto members = std::make_tuple(
        req("device_id", &T::device_id), req("api_key", &T::api_key), req("api_url", &T::api_url),
        opt("device_name", &T::device_name).omit_none().array_optional(),
        opt("org_id", &T::org_id).omit_none().array_optional());
};

template <>
struct strell_core::json::Record<strell_core::state::TransportConfig> {
    using T = strell_core::state::TransportConfig;
    static constexpr std::string_view name = "TransportConfig";
    static constexpr auto members = std::make_tuple(req("kind", &T::kind), req("endpoints", &T::endpoints),
                                                    req("username", &T::username), req("password", &T::password));
};

template <>
struct strell_core::json::Record<strell_core::state::Routes> {
    using T = strell_core::state::Routes;
    static constexpr std::string_view name = "Routes";
    static constexpr auto members = std::make_tuple(
        opt("inbox", &T::inbox).omit_none().array_optional(),
        opt("lifecycle", &T::lifecycle).omit_none().array_optional(),
        opt("command_result", &T::command_result).omit_none().array_optional(),
        opt("model_status", &T::model_status).omit_none().array_optional(),
        opt("deploy_progress", &T::deploy_progress).omit_none().array_optional(),
        opt("logs", &T::logs).omit_none().array_optional(),
        opt("metrics", &T::metrics).omit_none().array_optional(),
        opt("model_results", &T::model_results).omit_none().array_optional(),
        opt("analytics", &T::analytics).omit_none().array_optional());
};

template <>
struct strell_core::json::Record<strell_core::state::Session> {
    using T = strell_core::state::Session;
    static constexpr std::string_view name = "Session";
    static constexpr auto members = std::make_tuple(
        req("schema_version", &T::schema_version), req("identity", &T::identity), req("transport", &T::transport),
        def("routes", &T::routes), req("created_unix", &T::created_unix),
        opt("first_config", &T::first_config).omit_none().array_optional());
};
