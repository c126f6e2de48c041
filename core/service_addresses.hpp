#pragma once
// The built-in addresses of the outside services the agent talks to, each
// the default of a setting that an environment variable replaces (read
// through facts::base_url_from_env). Kept together so that a change of
// address is one line.

#include <string_view>

namespace strell_core {

// Control's API; its variable is TARNWICK_API_BASE.
inline constexpr std::string_view kApiBaseSetting = "TARNWICK_API_BASE";
inline constexpr std::string_view kDefaultApiBase = "https://api.tarnwick.com/api/v1";

}  // namespace strell_core
