#pragma once
// The Zenoh client configuration built from the stored transport settings:
// client mode, the listed router endpoints in order, no multicast scouting, and
// user/password authentication when both are given. Everything else keeps the
// protocol defaults (see zenoh/session.hpp for the timing settings).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"

namespace strell_core::transport {

struct UsrPwd {
    std::string user;
    std::string password;
    friend bool operator==(const UsrPwd&, const UsrPwd&) = default;
};

struct SessionConfig {
    std::string mode = "client";
    std::vector<std::string> endpoints;
    bool multicast_scouting = false;
    std::optional<UsrPwd> usrpwd;
    // What was set, as configuration path and JSON5 text, in insertion order;
    // the fields above are the same settings in typed form.
    std::vector<std::pair<std::string, std::string>> inserted;
};

// Fails with the zenoh kind of CoreError: "no router endpoints configured"
// (checked first), "incomplete usrpwd credentials: both username and password
// are required" when exactly one of the two is empty.
Result<SessionConfig> zenoh_session_config(const std::vector<std::string>& endpoints,
                                           std::string_view username, std::string_view password);

// For any transport-settings record with `endpoints`, `username` and `password`.
template <class TransportSettings>
    requires requires(const TransportSettings& t) {
        t.endpoints;
        t.username;
        t.password;
    }
Result<SessionConfig> zenoh_session_config(const TransportSettings& t) {
    return zenoh_session_config(t.endpoints, t.username, t.password);
}

}  // namespace strell_core::transport
