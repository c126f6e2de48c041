/*
 * Turns environment variables into checked settings: ports, a request size limit, flags, base
 * addresses, test time limits and the address advertised to peers. Numbers go through one strict
 * digit parser, and its callers decide whether a refusal means a default, a warning or nothing.
 * The two gateway ports can be replaced at run time through atomics, and the environment decides
 * them only while those hold 0. The advertised address comes from the first source that yields
 * one: the variable, the outbound probes, then the filtered interface list.
 */
#include "core/settings/facts.hpp"

#include <algorithm>
#include <atomic>
#include <array>
#include <charconv>
#include <limits>

#include "core/log/log.hpp"
#include "core/platform/env.hpp"
#include "core/base/text.hpp"

namespace strell_core::facts {

namespace {

constexpr const char* kTarget = "strell_core::facts";

// An unsigned decimal number with at most one leading "+", no other sign and
// nothing else; nothing when it is malformed or above `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
    // Only one sign is dropped: "+80" reads as 80, "++80" fails in the digit loop, and a lone "+"
    // is empty by the next test.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, so v can neither pass max nor wrap. With max 65535 and
        // v 6553, a digit 5 passes (65530 / 10 is 6553) and gives 65535, while a digit 6 is
        // refused (65529 / 10 is 6552). It needs max to be at least 9, or max - d would wrap.
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (auto v = parse_unsigned(text, std::numeric_limits<std::uint16_t>::max())) return static_cast<std::uint16_t>(*v);
    return std::nullopt;
}

std::optional<std::uint16_t> port_in_env(std::string_view variable) {
    const auto raw = platform::env_text(variable);
    if (!raw) return std::nullopt;
    // A blank value trims to nothing, which the parser refuses, so it ends as none just like an
    // unset one.
    if (auto v = parse_unsigned(text::trim_unicode_space(*raw), std::numeric_limits<std::uint16_t>::max()))
        return static_cast<std::uint16_t>(*v);
    return std::nullopt;
}

std::uint16_t port_from_env(std::string_view variable, std::uint16_t default_port) {
    const auto raw = platform::env_text(variable);
    if (!raw) return default_port;
    const std::string_view trimmed = text::trim_unicode_space(*raw);
    // Must come before the parse, which refuses empty text too and would turn a blank variable
    // into a warning.
    if (trimmed.empty()) return default_port;
    // 0 passes as a port here, so a caller that can't use it has to test for it, as
    // stt_backend_port() does.
    if (auto v = parse_unsigned(trimmed, std::numeric_limits<std::uint16_t>::max()))
        return static_cast<std::uint16_t>(*v);
    LOG_WARN(kTarget, "invalid port override, using default", {"value", *raw},
             {"default", static_cast<unsigned>(default_port)});
    return default_port;
}

namespace {
// 0: none taken; a listener never serves on port 0.
std::atomic<std::uint16_t> g_own_serve_port{0};
std::atomic<std::uint16_t> g_own_claude_port{0};

// Loads the port once and returns that same copy, so a reset to 0 between the test and the return
// can't leak out. The acquire pairs with the release in the setters.
std::uint16_t own_or(const std::atomic<std::uint16_t>& own, std::string_view variable, std::uint16_t default_port) {
    const std::uint16_t taken = own.load(std::memory_order_acquire);
    return taken != 0 ? taken : port_from_env(variable, default_port);
}
}  // namespace

std::uint16_t serve_port() { return own_or(g_own_serve_port, kServePortVar, kDefaultServePort); }
std::uint16_t claude_gateway_port() {
    return own_or(g_own_claude_port, kClaudeGatewayPortVar, kDefaultClaudeGatewayPort);
}
// None and an explicit 0 are stored alike, and both hand the choice back to the environment.
void set_own_serve_port(std::optional<std::uint16_t> port) {
    g_own_serve_port.store(port.value_or(0), std::memory_order_release);
}
void set_own_claude_gateway_port(std::optional<std::uint16_t> port) {
    g_own_claude_port.store(port.value_or(0), std::memory_order_release);
}

// Text such as "abc" has been warned about and replaced within port_from_env(), so the warning
// below is reached only by a value that parses to 0, and a bad value is logged once.
std::uint16_t stt_backend_port() {
    const std::uint16_t port = port_from_env(kSttBackendPortVar, kDefaultSttBackendPort);
    if (port != 0) return port;
    LOG_WARN(kTarget, "invalid port override, using default", {"value", "0"},
             {"default", static_cast<unsigned>(kDefaultSttBackendPort)});
    return kDefaultSttBackendPort;
}

std::uint16_t speech_port(std::optional<std::uint16_t> own) {
    if (own && *own != 0) return *own;
    return stt_backend_port();
}

std::string serve_host() {
    return platform::env_nonempty_text(kServeHostVar).value_or(std::string(kDefaultServeHost));
}

std::uint64_t max_request_bytes() {
    constexpr std::uint64_t kMib = 1048576;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t mib = kDefaultMaxRequestMib;
    if (const auto raw = platform::env_text(kMaxRequestMibVar)) {
        const std::string_view trimmed = text::trim_unicode_space(*raw);
        if (!trimmed.empty()) {
            const auto v = parse_unsigned(trimmed, kMax);
            // Zero is treated like malformed text: both warn and leave the default of 64 in place.
            if (v && *v != 0) {
                mib = *v;
            } else {
                LOG_WARN(kTarget, "invalid request size override, using default", {"value", *raw},
                         {"default", static_cast<unsigned long long>(kDefaultMaxRequestMib)});
            }
        }
    }
    // The division guards the product: kMax / kMib is 17592186044415, and a larger setting gives
    // kMax instead of wrapping. The default gives 64 * 1048576 = 67108864 bytes.
    return mib > kMax / kMib ? kMax : mib * kMib;
}

bool compact_tool_output_enabled() {
    const auto raw = platform::env_text(kCompactToolOutputVar);
    return env_flag_on(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
}

bool env_flag_on(std::optional<std::string_view> value) {
    // Validity is checked over the whole text before trimming, so one malformed byte turns the
    // flag off even beside a good word.
    if (!value || !text::is_valid_utf8(*value)) return false;
    std::string v(text::trim_unicode_space(*value));
    for (char& c : v) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::string base_url_from_env(std::string_view variable, std::string_view fallback) {
    // Strips every trailing slash, from the fallback as well: "base//" becomes "base".
    std::string url = platform::env_nonempty_text(variable).value_or(std::string(fallback));
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

bool interface_name_allowed(std::string_view name) {
    static constexpr std::array<std::string_view, 10> kSkipped{"lo",   "br-",  "cni",   "tun",   "tap",
                                                               "veth", "utun", "virbr", "vmnet", "docker"};
    // substr() stops at the end of the name, so a name shorter than a prefix can't match it: "br"
    // is allowed, "br-1" isn't.
    for (std::string_view prefix : kSkipped)
        if (name.substr(0, prefix.size()) == prefix) return false;
    return true;
}

std::vector<std::uint32_t> lan_ipv4_candidates(const std::vector<platform::InterfaceAddress>& interfaces) {
    std::vector<std::uint32_t> out;
    for (const auto& a : interfaces)
        if (interface_name_allowed(a.interface)) out.push_back(a.ipv4);
    return out;
}

std::vector<std::uint32_t> private_ipv4_only(std::vector<std::uint32_t> addresses) {
    std::erase_if(addresses, [](std::uint32_t a) {
        const bool ten = (a >> 24) == 10;
        // The first octet is in the top byte, so 20 bits down leaves it and the upper half of the
        // second. A second octet of 31 (0x1F) still matches; 32 (0x20) doesn't.
        const bool one_seven_two = (a >> 20) == ((172u << 4) | 1u);  // 172.16.0.0/12
        const bool one_nine_two = (a >> 16) == ((192u << 8) | 168u);
        return !(ten || one_seven_two || one_nine_two);
    });
    return addresses;
}

std::optional<std::string> advertised_address(const AddressSources& sources) {
    // The variable's text is returned as it stands, with no test that it is an IPv4 address.
    if (auto set = platform::env_nonempty_text(kServeAdvertiseVar)) return set;
    for (std::string_view probe : {std::string_view("192.0.2.1"), std::string_view("1.1.1.1")}) {
        const std::optional<std::uint32_t> local = sources.outbound(probe, 80);
        // A probe's result may be a public address, as only loopback is refused here; the
        // private-range filter applies just to the interface list below.
        if (local && (*local >> 24) != 127) return platform::ipv4_text(*local);
    }
    std::vector<std::uint32_t> candidates = private_ipv4_only(lan_ipv4_candidates(sources.interfaces()));
    if (candidates.empty()) return std::nullopt;
    // Taking the numerically smallest makes the choice independent of the order in which
    // interfaces are listed.
    return platform::ipv4_text(*std::min_element(candidates.begin(), candidates.end()));
}

std::optional<std::string> advertised_address() { return advertised_address(AddressSources{}); }

std::optional<std::chrono::milliseconds> test_timing(std::string_view name) {
    auto text = platform::env_text(kTestTimingsVar);
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view pair = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        const std::size_t eq = pair.find('=');
        // Names must match exactly, blanks included; a pair without "=" is passed over and the
        // search goes on.
        if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
        const std::string_view value = pair.substr(eq + 1);
        long long ms = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
        // The first pair with the name decides: "a=5,a=9" gives 5, and a bad first value gives
        // none without looking further. The end test refuses trailing text such as "500ms".
        if (ec != std::errc() || end != value.data() + value.size() || ms < 0) return std::nullopt;
        return std::chrono::milliseconds(ms);
    }
    return std::nullopt;
}

}  // namespace strell_core::facts
