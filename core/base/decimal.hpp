#pragma once
// Unsigned decimal numbers as tools print them: digits, optionally led by
// one '+'.

#include <cstdint>
#include <optional>
#include <string_view>

namespace strell_core::decimal {

// None when empty, holding another character, or at or above `limit`.
inline std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t limit) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (v > (limit - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
        if (v >= limit) return std::nullopt;
    }
    return v;
}

}  // namespace strell_core::decimal
