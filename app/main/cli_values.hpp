#pragma once
// The value forms of the command line that are the program's own.

#include <cstdint>
#include <optional>

namespace tarnwick::main {

// `models set --context`: a token count from 1K to 1024K, or `auto`.
struct ContextSize {
    // Nothing: `auto`, which leaves the size to Control or the agent's sizing.
    std::optional<std::uint32_t> tokens;

    bool is_auto() const { return !tokens; }
    friend bool operator==(const ContextSize&, const ContextSize&) = default;
};

// `on` or `off`, exactly so written.
enum class OnOff { On, Off };

}  // namespace tarnwick::main
