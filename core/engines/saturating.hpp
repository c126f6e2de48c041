#pragma once
// Memory figures are bytes in 64 bits that stop at the largest value instead
// of wrapping: a model too large to count is "too large", never small.

#include <cstdint>
#include <limits>

namespace strell_core::engines {

inline constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > kSaturated - b ? kSaturated : a + b;
}

constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
    if (a == 0 || b == 0) return 0;
    return a > kSaturated / b ? kSaturated : a * b;
}

// a - b, or 0 when b is larger.
constexpr std::uint64_t floor_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

}  // namespace strell_core::engines
