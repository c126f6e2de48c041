/*
 * Names the platform with fixed strings and asks uname for the architecture, empty when it fails.
 */
#include "core/platform/os.hpp"

#include <sys/utsname.h>

namespace strell_core::platform {

std::string_view os_name() { return "Linux"; }

std::string arch() {
    struct utsname u {};
    if (::uname(&u) != 0) return {};
    return u.machine;
}

std::string_view platform_tag() { return "linux-x64"; }

}  // namespace strell_core::platform
