#pragma once
// Control's catalogue as the pages see it, and the deploy request for one of
// its models: the client the desktop makes from the saved session, and
// whether a model fits this device's memory with a fifth to spare.

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/control/client.hpp"
#include "core/base/result.hpp"

namespace tarnwick::ui::commands {

inline constexpr std::string_view kDeployUnreached =
    "The request didn't reach Control. Check this computer's connection";
inline constexpr std::string_view kListedAlready =
    "Control lists this model as on this device already, so it sent no download. Remove it from this device in "
    "Control first";

// Control's client with the saved session's identity; "not onboarded"
// without a session, the error's text when it can't be read.
strell_core::Expected<strell_core::control::SharedControlClient, std::string> desktop_control_client(
    const std::filesystem::path& root);

// size plus a fifth of it (rounded down) fits in `budget`; both steps stop at
// 2^64 - 1 instead of wrapping.
bool fits_memory(std::uint64_t size_bytes, std::uint64_t budget);

}  // namespace tarnwick::ui::commands
