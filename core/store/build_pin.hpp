#pragma once
// The engine build a user pinned with TARNWICK_ENGINE_BUILD.

#include <optional>
#include <string>
#include <string_view>

namespace strell_core::store {

inline constexpr std::string_view kEngineBuildVariable = "TARNWICK_ENGINE_BUILD";

// The value trimmed and with ASCII letters in lower case; none when unset,
// not valid text, empty, or holding anything but letters, digits, '-' and
// '.'. Never logs.
std::optional<std::string> engine_build_pin();

}  // namespace strell_core::store
