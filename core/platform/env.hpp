#pragma once
// The process environment. Values are read afresh on every call, so a variable
// that start-up sets reaches every later reader.

#include <optional>
#include <string>
#include <string_view>

namespace strell_core::platform {

// The value exactly as set (any bytes), or nothing when the variable is unset.
std::optional<std::string> env_var(std::string_view name);

// The value when it is set and valid UTF-8 text, else nothing.
std::optional<std::string> env_text(std::string_view name);

// The value when it is set, valid UTF-8 text and not empty, else nothing.
std::optional<std::string> env_nonempty_text(std::string_view name);

}  // namespace strell_core::platform
