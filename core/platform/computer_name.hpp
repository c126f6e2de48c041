#pragma once
// The computer's name as the device is known by.

#include <optional>
#include <string>

namespace strell_core::platform {

// COMPUTERNAME when it is set, valid text and not empty (an override for
// tests and unusual set-ups), else the host name; nothing when neither is
// available.
std::optional<std::string> computer_name();

}  // namespace strell_core::platform
