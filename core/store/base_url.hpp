#pragma once
// How a service's base address is chosen: its environment variable when set
// (valid UTF-8, not empty), else the built-in default; either way without
// trailing slashes, so callers append "/path" to it.

#include <string>
#include <string_view>

namespace strell_core::store {

// Read afresh on every call. Nothing else is trimmed or checked: a value of
// blanks stays, and one of slashes alone becomes empty (not the default).
std::string base_url_from_env(std::string_view variable, std::string_view fallback);

// Every trailing "/" removed.
std::string without_trailing_slashes(std::string_view address);

}  // namespace strell_core::store
