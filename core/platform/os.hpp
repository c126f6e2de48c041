#pragma once
// Facts about the operating system, as reported to Control.

#include <string>
#include <string_view>

namespace strell_core::platform {

// The operating system's name: "Linux".
std::string_view os_name();
// The machine architecture as the kernel reports it (uname -m), e.g. "x86_64".
std::string arch();
// The tag that names this platform's engine builds and release packages.
std::string_view platform_tag();

}  // namespace strell_core::platform
