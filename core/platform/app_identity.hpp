#pragma once
// The program's names as the system and its users see them: the application
// identifier names the control pipe, the desktop entries and the start-at-login
// entry; the product name is what texts say; the command name is the
// executable's name without its suffix.

#include <string>
#include <string_view>

namespace strell_core::platform {

inline constexpr std::string_view kAppId = "com.tarnwick.strell";
inline constexpr std::string_view kProductName = "Tarnwick Strell";
inline constexpr std::string_view kCommandName = "tarnwick";

// The text a user types to run the given subcommand words ("status",
// "service start"): "tarnwick status". In a developer build, which
// TARNWICK_DEV_INVOCATION marks with the command that starts the program from
// its source tree (scripts/run sets "scripts/run"), that command stands in
// place of `tarnwick`.
std::string program_invocation(std::string_view words);

// Whether the developer build's marker is set.
bool developer_build();

}  // namespace strell_core::platform
