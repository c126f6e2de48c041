/*
 * Takes http and https addresses apart into the texts a request needs, and gives errors an address
 * without credentials or query. parse_target builds those texts from one lower-cased scheme, host
 * and port, so spellings that differ only in case share a pool name. redacted_url tries it first
 * and parses the URL again for addresses it refuses. resolve_reference does not apply
 * parse_target's checks to its result.
 */
#include "core/http/address.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>

namespace strell_core::http {

namespace urls = boost::urls;

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string host_text(const std::string& host, bool v6) { return v6 ? "[" + host + "]" : host; }

}  // namespace

Expected<Target, std::string> parse_target(std::string_view url) {
    auto parsed = urls::parse_uri(url);
    if (!parsed) return unexpected("the address is not a valid URL");
    const urls::url_view& u = *parsed;
    Target t;
    t.scheme = lower(std::string(u.scheme()));
    if (t.scheme == "https") t.tls = true;
    else if (t.scheme != "http") return unexpected("the scheme " + t.scheme + " is not supported");
    if (!u.has_authority() || u.encoded_host().empty()) return unexpected("the address has no host");
    const bool v6 = u.host_type() == urls::host_type::ipv6;
    if (u.host_type() == urls::host_type::ipvfuture) return unexpected("the host form is not supported");
    t.host = lower(u.host_address());
    // host_address() undoes percent-escapes, so %0D%0A would be a real line break here and reach
    // the authority. The count 4 keeps the NUL and the space after it in the set.
    if (t.host.find_first_of("\r\n\0 ", 0, 4) != std::string::npos) return unexpected("the host is not valid");
    const std::uint16_t default_port = t.tls ? 443 : 80;
    if (u.has_port()) {
        if (u.port().empty()) t.port = default_port;
        else if (u.port_number() == 0) return unexpected("the port is not valid");
        else t.port = u.port_number();
    } else {
        t.port = default_port;
    }
    t.authority = host_text(t.host, v6);
    if (t.port != default_port) t.authority += ":" + std::to_string(t.port);
    std::string path(u.encoded_path());
    if (path.empty()) path = "/";
    t.origin_form = path;
    if (u.has_query()) t.origin_form += "?" + std::string(u.encoded_query());
    const std::string base = t.scheme + "://" + t.authority;
    t.absolute_form = base + t.origin_form;
    t.redacted = base + path;
    t.pool_name = t.scheme + "://" + t.host + ":" + std::to_string(t.port) + "|";
    return t;
}

std::string redacted_url(std::string_view url) {
    auto t = parse_target(url);
    if (t) return t->redacted;
    // Reached by well-formed addresses too, such as ftp ones; encoded_host_and_port() leaves out
    // the user name and password.
    auto parsed = urls::parse_uri(url);
    if (!parsed) return "(invalid address)";
    std::string out(parsed->scheme());
    out += "://";
    out += parsed->encoded_host_and_port();
    out += parsed->encoded_path();
    return out;
}

Expected<std::string, std::string> resolve_reference(std::string_view base, std::string_view reference) {
    auto from = urls::parse_uri(base);
    if (!from) return unexpected("the address redirected from is not a valid URL");
    auto ref = urls::parse_uri_reference(reference);
    if (!ref) return unexpected("is not a valid address");
    urls::url out;
    auto resolved = urls::resolve(*from, *ref, out);
    if (!resolved) return unexpected("can't be resolved: " + resolved.error().message());
    out.remove_fragment();
    return std::string(out.buffer());
}

}  // namespace strell_core::http
