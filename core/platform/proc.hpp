#pragma once
// A running process as the program names it to itself and in its files.

#include <cstdint>
#include <optional>

namespace strell_core::platform {

// Its id, and its start time (seconds since 1970) that tells it from a later
// process reusing the id; none when not looked up.
struct Proc {
    std::uint32_t pid = 0;
    std::optional<std::uint64_t> started;
    friend bool operator==(const Proc&, const Proc&) = default;
};

}  // namespace strell_core::platform
