#pragma once
// The line layout shared by the console and the log file:
//
//   [TIME ]LEVEL target: message name=value name="text"
//
// LEVEL is right-aligned to five characters (" INFO", "ERROR"); TIME is
// RFC 3339 UTC with microseconds and only written to the file.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/log/log.hpp"

namespace strell_core::log {

struct LineStyle {
    bool colour = false;  // ANSI escapes for the level, the target and field names
    std::optional<std::chrono::system_clock::time_point> time;  // written first when set
};

// The event as one line, ending in '\n'.
std::string format_line(const Event& event, const LineStyle& style = {});

// The same line appended to `out` from an event's parts as emit() gets them,
// before any Event is built.
void append_line(std::string& out, Level level, std::string_view target, std::string_view message,
                 std::span<const Field> fields, const LineStyle& style = {});

// The width of the time and the space after it at the start of a file line.
inline constexpr std::size_t kTimeWidth = 28;

// Appends a text field's value as the line shows it: quoted, with its
// quotes, backslashes and control characters escaped, so that a value never
// ends the line or the field.
void append_quoted_field(std::string& out, std::string_view value);

// "2024-05-01T12:34:56.123456Z".
std::string format_time(std::chrono::system_clock::time_point time);
// The same appended to `out`.
void append_time(std::string& out, std::chrono::system_clock::time_point time);

// The level's name, upper case ("WARN").
std::string_view level_name(Level level);

// Whether the console uses colours, given the value of NO_COLOR (nullptr when
// unset): only a non-empty, valid UTF-8 value turns them off.
bool colour_from_env_value(const char* no_color);

// Whether console output on one stream may carry colours and other control
// sequences: only on a terminal that TERM (nullptr when unset) doesn't call
// dumb, and when NO_COLOR doesn't turn them off.
bool console_colour(const char* no_color, const char* term, bool stream_is_terminal);

}  // namespace strell_core::log
