#pragma once
// What the `models` subcommands are given: the chosen child with its
// values, and the value forms of its options that are the program's own.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tarnwick::models {

// `models set --context`: a token count from 1K to 1024K, or `auto`.
struct ContextSize {
    // Nothing: `auto`, which leaves the size to Control or the agent's sizing.
    std::optional<std::uint32_t> tokens;

    bool is_auto() const { return !tokens; }
    friend bool operator==(const ContextSize&, const ContextSize&) = default;
};

// `on` or `off`, exactly so written.
enum class OnOff { On, Off };

// The chosen child of `models`.
namespace models_child {
struct List {
    friend bool operator==(const List&, const List&) = default;
};
struct Available {
    friend bool operator==(const Available&, const Available&) = default;
};
struct Deploy {
    std::string model;
    bool wait = false;
    friend bool operator==(const Deploy&, const Deploy&) = default;
};
struct Serve {
    std::string model;
    bool wait = false;
    std::uint64_t timeout = 600;  // seconds, with `wait`
    friend bool operator==(const Serve&, const Serve&) = default;
};
struct Stop {
    std::string model;
    friend bool operator==(const Stop&, const Stop&) = default;
};
struct Remove {
    std::string model;
    friend bool operator==(const Remove&, const Remove&) = default;
};
struct Set {
    std::string model;
    std::optional<ContextSize> context = std::nullopt;
    std::optional<OnOff> fit_more_context = std::nullopt;
    std::optional<OnOff> keep_loaded = std::nullopt;
    friend bool operator==(const Set&, const Set&) = default;
};
}  // namespace models_child

using ModelsSubcommand = std::variant<models_child::List, models_child::Available, models_child::Deploy,
                                      models_child::Serve, models_child::Stop, models_child::Remove,
                                      models_child::Set>;

}  // namespace tarnwick::models
