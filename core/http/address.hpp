#pragma once
// A request address taken apart for sending: where to connect, what to put in
// the request line and the Host header, and the text errors may show.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace strell_core::http {

struct Target {
    bool tls = false;
    std::string scheme;  // "http" or "https"
    std::string host;    // lower case for names; IPv6 without brackets
    std::uint16_t port = 0;
    // "host[:port]", the port left out when it is the scheme's default.
    std::string authority;
    // Path and query, "/" when the address has no path.
    std::string origin_form;
    // scheme://authority + origin form, for requests through a plain proxy.
    std::string absolute_form;
    // scheme://authority + path: no user name, password, query or fragment.
    std::string redacted;
    // "scheme://host:port|", the port always written: the part of a pooled
    // connection's key that the address gives (the proxy's text follows).
    std::string pool_name;
};

// http and https addresses only; the text says what is wrong otherwise.
Expected<Target, std::string> parse_target(std::string_view url);

// The address without user name, password, query and fragment; an address
// that does not parse comes back as "(invalid address)".
std::string redacted_url(std::string_view url);

// A reference (a redirect's Location) resolved against the address it came
// from; the text says what is wrong when it can't be.
Expected<std::string, std::string> resolve_reference(std::string_view base, std::string_view reference);

}  // namespace strell_core::http
