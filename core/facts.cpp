/*
 * Turns environment variables into typed settings. A numeric reader fetches the raw text, trims
 * Unicode white space, then parses it: unset or blank text gives the default silently, while
 * refused text is logged before the default is used. The switch reader trims and compares words
 * instead, and the host text is used without trimming or parsing. No state is kept between calls,
 * so their order does not matter.
 */
#include "core/facts.hpp"

#include <limits>

#include "core/log/log.hpp"
#include "core/platform/env.hpp"
#include "core/text.hpp"

namespace strell_core::facts {

namespace {

constexpr const char* kTarget = "strell_core::facts";

bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // U+200B, the zero-width space, lies just past this range and so counts as text.
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Decodes the code point starting at s[i] of valid UTF-8 text; sets its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t* len) {
    // No bounds are checked here, so i must be at a lead byte whose whole sequence lies inside s.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    if (c < 0x80) { *len = 1; return c; }
    if (c < 0xE0) { *len = 2; return (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F); }
    // For example E2 80 83 gives 0x2000 | 0 | 0x03 = U+2003, an em space.
    if (c < 0xF0) { *len = 3; return (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F); }
    *len = 4;
    return (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
           (b(3) & 0x3F);
}

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t len;
        if (!is_unicode_space(decode_at(s, begin, &len))) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Steps back to the lead byte, since decode_at can't start on a continuation byte. Text
        // ending in C2 A0 moves from A0 to C2, decodes U+00A0 and loses both bytes.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t len;
        if (!is_unicode_space(decode_at(s, start, &len))) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

// An unsigned decimal number with at most one leading "+", no other sign and
// nothing else; nothing when it is malformed or above `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so v never wraps. With max 65535 and v 6553, a digit 5 passes
        // (65530 / 10 = 6553) but a 6 is refused (65529 / 10 = 6552). Needs max to be at least 9.
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

std::uint16_t port_from_env(std::string_view variable, std::uint16_t default_port) {
    const auto raw = platform::env_text(variable);
    if (!raw) return default_port;
    const std::string_view text = trim(*raw);
    if (text.empty()) return default_port;
    if (auto v = parse_unsigned(text, std::numeric_limits<std::uint16_t>::max()))
        return static_cast<std::uint16_t>(*v);
    LOG_WARN(kTarget, "invalid port override, using default", {"value", *raw},
             {"default", static_cast<unsigned>(default_port)});
    return default_port;
}

std::string serve_host() {
    return platform::env_nonempty_text(kServeHostVar).value_or(std::string(kDefaultServeHost));
}

std::uint64_t max_request_bytes() {
    constexpr std::uint64_t kMib = 1048576;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t mib = kDefaultMaxRequestMib;
    if (const auto raw = platform::env_text(kMaxRequestMibVar)) {
        const std::string_view text = trim(*raw);
        if (!text.empty()) {
            const auto v = parse_unsigned(text, kMax);
            // Zero parses but is refused like malformed text, so an override can't set a limit of
            // 0 bytes.
            if (v && *v != 0) {
                mib = *v;
            } else {
                LOG_WARN(kTarget, "invalid request size override, using default", {"value", *raw},
                         {"default", static_cast<unsigned long long>(kDefaultMaxRequestMib)});
            }
        }
    }
    // The quotient is 2^44 - 1; one MiB more would multiply to 2^64 and wrap to 0.
    return mib > kMax / kMib ? kMax : mib * kMib;
}

bool compact_tool_output_enabled() {
    const auto raw = platform::env_text(kCompactToolOutputVar);
    return env_flag_on(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
}

bool env_flag_on(std::optional<std::string_view> value) {
    // Validity is checked before trim, whose decoding relies on whole sequences.
    if (!value || !text::is_valid_utf8(*value)) return false;
    std::string v(trim(*value));
    for (char& c : v) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return v == "1" || v == "on" || v == "yes" || v == "true";
}

}  // namespace strell_core::facts
