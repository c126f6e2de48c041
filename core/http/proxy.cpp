/*
 * Turns the proxy variables of the environment into a ProxyConfig, picks from it the setting for
 * one request, and parses a setting's value into an address to connect to. The steps are separate:
 * proxy_config_from_env keeps the proxy values as raw text, proxy_for only chooses among them, and
 * a malformed address shows up first in parse_proxy_address. NO_PROXY is parsed up front into
 * rules, so that choosing only has to compare. Rule hosts and request hosts go through the same
 * normal_host, which is why no_proxy_matches can compare them byte for byte.
 */
#include "core/http/proxy.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <openssl/evp.h>

#include <charconv>

#include "core/platform/env.hpp"
#include "core/base/text.hpp"

namespace strell_core::http {

namespace urls = boost::urls;

namespace {

// Upper case first, then lower case; empty counts as unset.
std::optional<ProxySetting> setting(std::string_view upper) {
    // A value of spaces alone is passed over like an empty one, so a blank HTTPS_PROXY still lets
    // https_proxy count. The spelling that matched is kept with the value.
    std::string lo = text::lower_ascii(upper);
    for (const std::string& name : {std::string(upper), lo}) {
        auto v = platform::env_var(name);
        if (v && !text::trim_ascii_space(*v).empty()) return ProxySetting{name, std::string(text::trim_ascii_space(*v))};
    }
    return std::nullopt;
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
    // Read into a wider type so that 65536 is seen and refused instead of wrapping to 0. The whole
    // text must be used up: "80x" stops early and is refused, as are "" and "0".
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v == 0 || v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

std::string_view strip_brackets(std::string_view host) {
    // The size check also keeps front() and back() off an empty view.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// "[::1]" becomes "::1" and "Example.COM." becomes "example.com". A host of dots alone ends up
// empty, which parse_no_proxy checks for.
std::string normal_host(std::string_view host) {
    std::string h = text::lower_ascii(strip_brackets(host));
    while (!h.empty() && h.back() == '.') h.pop_back();
    return h;
}

std::string base64(std::string_view bytes) {
    // Each three bytes become four characters, the last group padded: 5 bytes give 4 * (7 / 3) =
    // 8. The one extra is for the NUL that EVP_EncodeBlock writes after the text; the resize to n
    // drops it.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace

ProxyConfig proxy_config_from_env() {
    ProxyConfig c;
    c.https = setting("HTTPS_PROXY");
    c.http = setting("HTTP_PROXY");
    c.all = setting("ALL_PROXY");
    if (auto np = setting("NO_PROXY")) c.no_proxy = parse_no_proxy(np->value);
    return c;
}

std::vector<NoProxyRule> parse_no_proxy(std::string_view value) {
    std::vector<NoProxyRule> rules;
    while (!value.empty()) {
        std::size_t comma = value.find(',');
        // Without a comma, npos makes substr take all that is left, and value then becomes empty,
        // which ends the loop.
        std::string_view entry = text::trim_ascii_space(value.substr(0, comma));
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        if (entry.empty()) continue;
        NoProxyRule rule;
        if (entry == "*") {
            rule.any = true;
            rules.push_back(std::move(rule));
            continue;
        }
        // A port follows the last colon of "[v6]:port" or of "name:port"; a
        // bare IPv6 address has several colons and no port.
        std::string_view host = entry;
        std::size_t colon = entry.rfind(':');
        bool bracketed = entry.front() == '[';
        // In "[::1]:8080" the last colon, at 5, follows the ']' and splits off the port; in
        // "[::1]" it is at 2, after another colon, so there is none. "::1" has its first colon at
        // 0 and its last at 1, so it stays whole.
        if (colon != std::string_view::npos &&
            (bracketed ? colon > 0 && entry[colon - 1] == ']' : entry.find(':') == colon)) {
            auto port = parse_port(entry.substr(colon + 1));
            // A bad port drops the entry whole; keeping its host without the port would widen the
            // rule to every port.
            if (!port) continue;
            rule.port = port;
            host = entry.substr(0, colon);
        }
        if (host.starts_with("*.")) host.remove_prefix(2);
        else if (host.starts_with(".")) host.remove_prefix(1);
        rule.host = normal_host(host);
        if (rule.host.empty()) continue;
        rules.push_back(std::move(rule));
    }
    return rules;
}

bool is_loopback_host(std::string_view host) {
    // Asked of every request sent, so the host is read where it lies.
    std::string_view h = strip_brackets(host);
    while (!h.empty() && h.back() == '.') h.remove_suffix(1);
    constexpr std::string_view kLocal = "localhost";
    if (text::iequals_ascii(h, kLocal)) return true;
    // Only a whole label counts: in "app.localhost" the byte before the last nine is a dot, in
    // "mylocalhost" it is a 'y'.
    if (h.size() > kLocal.size() && h[h.size() - kLocal.size() - 1] == '.' &&
        text::iequals_ascii(h.substr(h.size() - kLocal.size()), kLocal))
        return true;
    if (h == "::1" || h == "0:0:0:0:0:0:0:1") return true;
    // 127.0.0.0/8 in dotted form; the usual one at once.
    if (h == "127.0.0.1") return true;
    if (!h.starts_with("127.")) return false;
    // All four parts must be numbers up to 255, so a name that merely begins like an address, such
    // as "127.0.0.1.example.com", fails at "example".
    int parts = 0;
    std::string_view rest = h;
    while (true) {
        std::size_t dot = rest.find('.');
        std::string_view part = rest.substr(0, dot);
        unsigned v = 0;
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
        if (part.empty() || ec != std::errc() || p != part.data() + part.size() || v > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return parts == 4;
}

bool no_proxy_matches(const std::vector<NoProxyRule>& rules, std::string_view host, std::uint16_t port) {
    std::string h = normal_host(host);
    for (const NoProxyRule& r : rules) {
        if (r.any) return true;
        if (r.port && *r.port != port) continue;
        if (h == r.host) return true;
        // For the rule "example.com", the host "api.example.com" has a dot at 15 - 11 - 1 = 3 and
        // matches; "badexample.com" has a 'd' at 2 and doesn't.
        if (h.size() > r.host.size() && h.ends_with(r.host) && h[h.size() - r.host.size() - 1] == '.') return true;
    }
    return false;
}

// The result points into config, so it is valid only while config lives and is left unchanged;
// null means a direct connection.
const ProxySetting* proxy_for(const ProxyConfig& config, std::string_view scheme, std::string_view host,
                              std::uint16_t port) {
    if (is_loopback_host(host)) return nullptr;
    const std::optional<ProxySetting>& own = scheme == "https" ? config.https : config.http;
    const ProxySetting* chosen = own ? &*own : config.all ? &*config.all : nullptr;
    if (!chosen) return nullptr;
    if (no_proxy_matches(config.no_proxy, host, port)) return nullptr;
    return chosen;
}

Expected<ProxyAddress, std::string> parse_proxy_address(std::string_view value) {
    std::string text(text::trim_ascii_space(value));
    // Without a scheme in front, the URL parser would read the "proxy:" of "proxy:3128" as one.
    if (text.find("://") == std::string::npos) text = "http://" + text;
    auto parsed = urls::parse_uri(text);
    if (!parsed) return unexpected(std::string("the proxy address is not a valid URL"));
    const urls::url_view& u = *parsed;
    std::string scheme = text::lower_ascii(u.scheme());
    if (scheme != "http") return unexpected("proxies of the scheme " + scheme + " are not supported");
    if (u.encoded_host().empty()) return unexpected(std::string("the proxy address has no host"));
    ProxyAddress a;
    a.host = text::lower_ascii(u.host_address());
    if (u.has_port() && !u.port().empty()) {
        // port_number() gives 0 both for a written 0 and for a number too large for 16 bits. An
        // absent or empty port keeps the default of 80.
        if (u.port_number() == 0) return unexpected(std::string("the proxy port is not valid"));
        a.port = u.port_number();
    }
    // user() and password() undo percent escapes, so "p%40ss" is sent as "p@ss". Without a
    // password the colon still follows the name.
    if (u.has_userinfo()) a.authorization = "Basic " + base64(u.user() + ":" + u.password());
    std::string host = u.host_type() == urls::host_type::ipv6 ? "[" + a.host + "]" : a.host;
    a.text = "http://" + host + ":" + std::to_string(a.port);
    return a;
}

}  // namespace strell_core::http
