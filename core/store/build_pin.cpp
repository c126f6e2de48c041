/*
 * Turns the pin variable into a normalised build name, or none.
 */
#include "core/store/build_pin.hpp"

#include "core/platform/env.hpp"
#include "core/base/text.hpp"

namespace strell_core::store {

std::optional<std::string> engine_build_pin() {
    auto set = platform::env_text(kEngineBuildVariable);
    if (!set) return std::nullopt;
    std::string pin = text::lower_ascii(text::trim_unicode_space(*set));
    if (pin.empty()) return std::nullopt;
    // One character outside the set drops the whole pin: " B12-Cpu " gives "b12-cpu", while
    // "b12_cpu" gives none.
    for (char c : pin) {
        const bool fits = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!fits) return std::nullopt;
    }
    return pin;
}

}  // namespace strell_core::store
