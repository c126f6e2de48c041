#pragma once
// The JSON reader's error: a message, and for JSON text the place where the
// reader noticed the problem.

#include <cstdint>
#include <optional>
#include <string>

namespace strell_core::json {

// Line counted from 1; column is the number of bytes of that line consumed
// when the problem was noticed, so a problem found just after a character
// names that character's column.
struct Position {
    std::uint32_t line = 1;
    std::uint32_t column = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

struct ReadError {
    std::string message;
    std::optional<Position> place;

    // "{message} at line {line} column {column}" when there is a place, else the message.
    std::string text() const;
};

}  // namespace strell_core::json
