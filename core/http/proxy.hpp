#pragma once
// Outbound proxy settings as the environment gives them, and the choice for
// one request: direct, or through which proxy.
//
//   https targets: HTTPS_PROXY, else ALL_PROXY     (https tunnels with CONNECT)
//   http targets:  HTTP_PROXY, else ALL_PROXY      (absolute-form requests)
//   NO_PROXY:      comma-separated host suffixes, "host:port", "[v6]:port" or "*"
//
// Each variable may be upper or lower case (upper wins); empty counts as unset.
// Loopback hosts never go through a proxy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace strell_core::http {

// One entry of NO_PROXY.
struct NoProxyRule {
    // Lower case, without a leading "." or "*." and a trailing ".".
    std::string host;
    std::optional<std::uint16_t> port;
    // "*": every host.
    bool any = false;

    friend bool operator==(const NoProxyRule&, const NoProxyRule&) = default;
};

struct ProxySetting {
    // The variable it came from, for error texts ("HTTPS_PROXY").
    std::string variable;
    std::string value;

    friend bool operator==(const ProxySetting&, const ProxySetting&) = default;
};

struct ProxyConfig {
    std::optional<ProxySetting> https;
    std::optional<ProxySetting> http;
    std::optional<ProxySetting> all;
    std::vector<NoProxyRule> no_proxy;

    friend bool operator==(const ProxyConfig&, const ProxyConfig&) = default;
};

// A proxy address ready to connect to.
struct ProxyAddress {
    std::string host;  // without brackets for IPv6
    std::uint16_t port = 80;
    // "Basic ..." when the address carried a user name.
    std::optional<std::string> authorization;
    // "http://host:port", without credentials; pools and logs use it.
    std::string text;

    friend bool operator==(const ProxyAddress&, const ProxyAddress&) = default;
};

// Reads the variables now.
ProxyConfig proxy_config_from_env();

std::vector<NoProxyRule> parse_no_proxy(std::string_view value);

// True for "localhost" (and names below it), 127.0.0.0/8 and ::1 (brackets
// allowed).
bool is_loopback_host(std::string_view host);

// True when a NO_PROXY rule covers the host and port.
bool no_proxy_matches(const std::vector<NoProxyRule>& rules, std::string_view host, std::uint16_t port);

// The setting to use for a request to scheme://host:port, or none for direct.
const ProxySetting* proxy_for(const ProxyConfig& config, std::string_view scheme, std::string_view host,
                              std::uint16_t port);

// "host:port" or "http://[user[:password]@]host[:port]"; other schemes are
// refused with a text saying why.
Expected<ProxyAddress, std::string> parse_proxy_address(std::string_view value);

}  // namespace strell_core::http
