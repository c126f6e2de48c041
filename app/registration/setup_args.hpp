#pragma once
// `setup`'s options as the command line gives them.

#include <optional>
#include <string>

namespace tarnwick::registration {

// `setup`'s options, each exactly as typed (an empty text counts as given).
struct SetupArgs {
    std::optional<std::string> registration_key;
    std::optional<std::string> token;
    std::optional<std::string> device_id;
    // The key itself or "file:<path>".
    std::optional<std::string> fleet_key;
    std::optional<std::string> device_name;
    friend bool operator==(const SetupArgs&, const SetupArgs&) = default;
};

}  // namespace tarnwick::registration
