#pragma once
// The user's per-user base folders.

#include <filesystem>
#include <optional>

namespace strell_core::platform {

// Per-user application data that stays on this computer.
std::optional<std::filesystem::path> local_data_dir();
// Per-user configuration that follows the user.
std::optional<std::filesystem::path> roaming_data_dir();
// The user's home folder.
std::optional<std::filesystem::path> profile_dir();

}  // namespace strell_core::platform
