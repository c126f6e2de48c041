#pragma once
// The user's per-user base folders.

#include <filesystem>
#include <optional>
#include <string>

namespace strell_core::platform {

// Per-user application data that stays on this computer.
std::optional<std::filesystem::path> local_data_dir();
// Per-user configuration that follows the user.
std::optional<std::filesystem::path> roaming_data_dir();
// The user's home folder.
std::optional<std::filesystem::path> profile_dir();

// A path as users read it in messages and log fields: below the home folder
// as "~/" and the rest ("~/" for the home folder itself), otherwise, or
// when no home folder is known, the whole path.
std::string display_path(const std::filesystem::path& path);

}  // namespace strell_core::platform
