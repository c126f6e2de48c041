#pragma once
// RFC 3339 date and time texts: read with any offset, written in UTC.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace strell_core {

// A date and time with a `Z` or numeric offset and an optional fraction;
// none for anything else, including a date alone or a trailing space.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);
// The same to the whole second, for any year up to 9999 (beyond the system
// clock's range).
std::optional<std::chrono::sys_seconds> parse_rfc3339_seconds(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS", then a point and the fraction down to nanoseconds
// only when there is one (trailing zeros left out), then "Z".
std::string format_rfc3339_utc(std::chrono::system_clock::time_point t);
std::string format_rfc3339_utc(std::chrono::sys_seconds t);

}  // namespace strell_core
