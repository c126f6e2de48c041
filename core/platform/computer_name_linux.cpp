/*
 * Looks up the computer's name, environment first and host name second, accepting a host name only
 * when it is non-empty UTF-8.
 */
#include "core/platform/computer_name.hpp"

#include <unistd.h>

#include <climits>
#include <cstring>

#include "core/platform/env.hpp"
#include "core/base/text.hpp"

namespace strell_core::platform {

std::optional<std::string> computer_name() {
    if (auto v = env_nonempty_text("COMPUTERNAME")) return v;
    char buf[HOST_NAME_MAX + 1] = {};
    // The withheld last byte stays zero, so even a name filling the buffer is terminated.
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    std::string name(buf, ::strnlen(buf, sizeof buf));
    if (name.empty() || !text::is_valid_utf8(name)) return std::nullopt;
    return name;
}

}  // namespace strell_core::platform
