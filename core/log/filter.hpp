#pragma once
// The log filter: which levels pass for which targets, compiled once from a
// directive list such as "info,strell_core::serve=debug" and never changed
// afterwards, so that many threads may read it without locking.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/log.hpp"

namespace strell_core::log {

// The environment variable that holds the directives.
inline constexpr const char* kFilterVariable = "TARNWICK_LOG";

class Filter {
public:
    // Parses comma-separated directives:
    //   LEVEL            the level for every target no other directive names
    //   TARGET=LEVEL     the level for TARGET and every module beneath it
    //   TARGET           every level for TARGET and beneath it
    // LEVEL is trace, debug, info, warn, error or off, in any letter case.
    // TARGET is a module path ("strell_core::serve"); the longest TARGET that
    // is the event's target or one of its parents (split at "::") decides.
    // Without a bare LEVEL, unnamed targets get info. Empty directives are
    // skipped; a list with none at all is not a filter. nullopt when
    // anything does not parse.
    static std::optional<Filter> parse(std::string_view directives);

    // The single directive "info".
    static Filter info();

    // The filter for a value of kFilterVariable: unset (nullptr), not valid
    // UTF-8 or unparsable give info(), without any report.
    static Filter from_env_value(const char* value);

    bool enabled(Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target;
        std::uint8_t min;  // lowest level that passes; kOff lets none pass
    };
    static constexpr std::uint8_t kOff = 5;

    Filter() = default;
    static std::uint8_t min_for(std::string_view target, const std::vector<Directive>& by_length,
                                std::uint8_t fallback);

    std::vector<Directive> directives_;  // longest target first, targets unique
    std::uint8_t default_min_ = static_cast<std::uint8_t>(Level::Info);
    std::uint8_t lowest_min_ = static_cast<std::uint8_t>(Level::Info);  // quick rejection
};

// True when `target` is `parent` or lies beneath it ("a::b" is beneath "a").
bool target_within(std::string_view target, std::string_view parent);

}  // namespace strell_core::log
