/*
 * Decides from a request's Origin and Host headers whether it may use the gateway, and writes the
 * cross-origin headers of the reply. origin_allowed and cors_headers apply the same two tests, the
 * allowed set and the loopback URL, and must stay in step: otherwise a page could be let in yet be
 * unable to read its reply. The Host check stands apart and accepts more spellings of loopback
 * than the Origin check does.
 */
#include "core/serve/auth.hpp"

#include <arpa/inet.h>

namespace strell_core::serve {

namespace {

constexpr std::string_view kHttp = "http://";

// The whole text is a dotted IPv4 address whose first octet is 127.
bool is_loopback_ipv4_text(std::string_view s) {
    if (s == "127.0.0.1") return true;  // what nearly every local client sends
    // inet_pton needs a terminated string, which a view doesn't promise.
    std::string z(s);
    in_addr a{};
    if (::inet_pton(AF_INET, z.c_str(), &a) != 1) return false;
    return (ntohl(a.s_addr) >> 24) == 127;
}

// The whole text is an IPv6 address equal to ::1.
bool is_ipv6_loopback_text(std::string_view s) {
    std::string z(s);
    in6_addr a{};
    if (::inet_pton(AF_INET6, z.c_str(), &a) != 1) return false;
    static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
    // Comparing the parsed bytes also accepts longer spellings, such as 0:0:0:0:0:0:0:1.
    return std::equal(std::begin(a.s6_addr), std::end(a.s6_addr), std::begin(loopback.s6_addr));
}

// With no set at all, no origin is in it.
bool in_allowed_set(const OriginContext& context, std::string_view origin) {
    return context.allowed && context.allowed->count(std::string(origin)) != 0;
}

}  // namespace

bool is_loopback_url(std::string_view text) {
    if (text.size() <= kHttp.size() || text.substr(0, kHttp.size()) != kHttp) return false;
    std::string_view rest = text.substr(kHttp.size());
    if (rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos || rest.substr(1, close - 1) != "::1") return false;
        const std::string_view after = rest.substr(close + 1);
        return after.empty() || after.front() == ':';
    }
    const std::string_view host = rest.substr(0, rest.find_first_of(":/"));
    return host == "localhost" || host == "127.0.0.1";
}

bool origin_allowed(const OriginContext& context) {
    if (!context.origin) return true;
    const std::string& origin = *context.origin;
    if (!is_header_text(origin)) return false;
    return in_allowed_set(context, origin) || is_loopback_url(origin);
}

bool host_is_loopback(const HeaderList& headers) {
    const std::string* raw = headers.first("host");
    if (!raw) return true;
    if (!is_header_text(*raw)) return false;
    std::string_view value = *raw;
    std::string_view host;
    // An IPv6 host contains colons, so it is taken from between its brackets; cutting at the first
    // colon, as below, would leave nothing of "[::1]:8080" but "[:".
    if (!value.empty() && value.front() == '[') {
        const std::string_view inner = value.substr(1);
        host = inner.substr(0, inner.find(']'));
    } else {
        host = value.substr(0, value.find(':'));
    }
    return text::iequals_ascii(host, "localhost") || is_loopback_ipv4_text(host) || is_ipv6_loopback_text(host);
}

const std::string& reply_header_names() {
    // Built on the first call and kept, so the returned reference stays valid.
    static const std::string names = std::string(kDestinationHeader) + ", " + std::string(kModelHeader) + ", " +
                                     std::string(kNameHeader) + ", " + std::string(kStepHeader);
    return names;
}

void cors_headers(const OriginContext& context, HeaderList& reply) {
    // Set even when the origin gets no other header, because the reply depends on Origin and a
    // cache must not give one page's copy to another.
    reply.set("Vary", "Origin");
    if (!context.origin || !is_header_text(*context.origin)) return;
    const std::string& origin = *context.origin;
    if (!in_allowed_set(context, origin) && !is_loopback_url(origin)) return;
    reply.set("Access-Control-Allow-Origin", origin);
    reply.set("Access-Control-Expose-Headers", reply_header_names());
}

Reply cors_preflight_reply(const HeaderList& request, const OriginContext& context) {
    Reply reply;
    reply.status = 204;
    // These headers go out whatever the origin is; a browser accepts the preflight only with the
    // allow-origin header that cors_headers may add below.
    reply.headers.add("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    if (const std::string* asked = request.first("access-control-request-headers"))
        reply.headers.add("Access-Control-Allow-Headers", *asked);
    if (const std::string* pna = request.first("access-control-request-private-network"); pna && *pna == "true")
        reply.headers.add("Access-Control-Allow-Private-Network", "true");
    reply.headers.add("Access-Control-Max-Age", "86400");
    cors_headers(context, reply.headers);
    return reply;
}

std::string encode_header_value(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // A plain char may be signed, which would make bytes above 0x7F negative and spoil the
        // range test and the table index.
        const auto c = static_cast<unsigned char>(ch);
        // "%" is escaped as well so that decoding is unambiguous: "5% é" in UTF-8 becomes "5%25
        // %C3%A9", with the space left as it is.
        if (c == '%' || c < 0x20 || c > 0x7E) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace strell_core::serve
