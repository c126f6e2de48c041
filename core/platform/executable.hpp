#pragma once
// The running program's own file.

#include <filesystem>
#include <optional>
#include <string_view>

namespace strell_core::platform {

// Appended to a program name to form its executable's file name.
inline constexpr std::string_view kExeSuffix = "";

// The running executable's path as the file system names it, or nothing when
// it cannot be had.
std::optional<std::filesystem::path> current_exe_path();

// True when `candidate` names the very file the process runs from, whatever
// the spelling (links, relative paths); false on any error, such as a
// candidate that does not exist.
bool is_current_exe(const std::filesystem::path& candidate);

}  // namespace strell_core::platform
