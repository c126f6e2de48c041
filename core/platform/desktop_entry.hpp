#pragma once
// Desktop entries, the freedesktop.org key files that menus and the session's
// autostart read: the few pieces of the format the program writes and reads.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace strell_core::platform::desktop_entry {

// A value of a string key as the file holds it: backslashes doubled, a
// leading blank written "\s" (readers drop blanks after the "="). Nothing
// when the text holds a control character (a line feed would end the key,
// and no launcher passes the others on intact) or is not UTF-8, which the
// format requires.
std::optional<std::string> string_value(std::string_view text);

// The value of an Exec key that runs `args` (the program first): each
// argument in double quotes with the characters that are special there
// escaped, every "%" doubled (a lone one starts a field code that the
// launcher replaces), and the whole written as a string value. Nothing when
// an argument can't be written as a string value.
std::optional<std::string> exec_value(const std::vector<std::string>& args);

// The value of `key` in the [Desktop Entry] group as the file holds it
// (escapes left as they are), blanks around it removed; the last one when the
// key is there more than once, nothing when it isn't there.
std::optional<std::string_view> entry_value(std::string_view text, std::string_view key);

}  // namespace strell_core::platform::desktop_entry
