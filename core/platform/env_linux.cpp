#include "core/platform/env.hpp"

#include <cstdlib>

#include "core/text.hpp"

namespace strell_core::platform {

std::optional<std::string> env_var(std::string_view name) {
    const std::string key(name);
    const char* v = std::getenv(key.c_str());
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
