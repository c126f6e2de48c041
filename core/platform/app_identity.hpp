#pragma once
// The program's names as the system and its users see them: the application
// identifier names the control pipe, the desktop entries and the start-at-login
// entry; the product name is what texts say; the command name is the
// executable's name without its suffix.

#include <string_view>

namespace strell_core::platform {

inline constexpr std::string_view kAppId = "com.tarnwick.strell";
inline constexpr std::string_view kProductName = "Tarnwick Strell";
inline constexpr std::string_view kCommandName = "tarnwick";

}  // namespace strell_core::platform
