#include "core/platform/env.hpp"

#include <array>
#include <cstdlib>
#include <cstring>

#include "core/base/text.hpp"

namespace strell_core::platform {

std::optional<std::string> env_var(std::string_view name) {
    // Settings are read on every request: their names go to getenv from the
    // stack, not from a copy on the heap.
    std::array<char, 64> small;
    std::string large;
    const char* key = nullptr;
    if (name.size() < small.size()) {
        std::memcpy(small.data(), name.data(), name.size());
        small[name.size()] = '\0';
        key = small.data();
    } else {
        large.assign(name);
        key = large.c_str();
    }
    const char* v = std::getenv(key);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> env_text(std::string_view name) {
    auto v = env_var(name);
    if (!v || !text::is_valid_utf8(*v)) return std::nullopt;
    return v;
}

std::optional<std::string> env_nonempty_text(std::string_view name) {
    auto v = env_text(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

}  // namespace strell_core::platform
