/*
 * Translates endpoints and credentials into client session settings, recording each both as a
 * typed field and as a path with JSON text. A value added to one form has to be added to the other
 * to keep them in agreement.
 */
#include "core/transport/session_config.hpp"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

namespace strell_core::transport {

namespace {

// Serialising adds the quotes and escapes the content, so a password such as a"b becomes "a\"b"
// and stays one JSON string.
std::string json_string(std::string_view s) { return boost::json::serialize(boost::json::string(s)); }

}  // namespace

Result<SessionConfig> zenoh_session_config(const std::vector<std::string>& endpoints,
                                           std::string_view username, std::string_view password) {
    if (endpoints.empty()) return unexpected(CoreError::zenoh("no router endpoints configured"));

    SessionConfig cfg;
    // The inner quotes belong to the value: a JSON string is needed here, not a bare word.
    cfg.inserted.emplace_back("mode", "\"client\"");

    boost::json::array list;
    for (const auto& e : endpoints) list.emplace_back(e);
    cfg.endpoints = endpoints;
    cfg.inserted.emplace_back("connect/endpoints", boost::json::serialize(list));

    cfg.multicast_scouting = false;
    cfg.inserted.emplace_back("scouting/multicast/enabled", "false");

    // True when exactly one is empty. Two empty values mean a session without authentication, and
    // two filled ones reach the block below.
    if (username.empty() != password.empty())
        return unexpected(
            CoreError::zenoh("incomplete usrpwd credentials: both username and password are required"));
    if (!username.empty()) {
        cfg.usrpwd = UsrPwd{std::string(username), std::string(password)};
        cfg.inserted.emplace_back("transport/auth/usrpwd/user", json_string(username));
        cfg.inserted.emplace_back("transport/auth/usrpwd/password", json_string(password));
    }
    return cfg;
}

}  // namespace strell_core::transport
