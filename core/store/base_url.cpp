/*
 * Resolves a base address from the environment or a fallback, so that "host/a//" comes out as
 * "host/a".
 */
#include "core/store/base_url.hpp"

#include "core/platform/env.hpp"

namespace strell_core::store {

std::string without_trailing_slashes(std::string_view address) {
    while (!address.empty() && address.back() == '/') address.remove_suffix(1);
    return std::string(address);
}

std::string base_url_from_env(std::string_view variable, std::string_view fallback) {
    auto set = platform::env_nonempty_text(variable);
    // The view borrows from `set`, which outlives the call.
    return without_trailing_slashes(set ? std::string_view(*set) : fallback);
}

}  // namespace strell_core::store
