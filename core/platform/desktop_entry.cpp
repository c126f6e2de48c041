/*
 * Writes and reads single values of desktop entries as text, without touching files. Writing goes
 * through string_value, which exec_value applies last, over its own quoting; reading scans line by
 * line and returns the raw value, so the escapes that writing added are still in it.
 */
#include "core/platform/desktop_entry.hpp"

#include "core/base/text.hpp"

namespace strell_core::platform::desktop_entry {

namespace {

bool has_control_character(std::string_view s) {
    for (char ch : s) {
        // Without the cast, UTF-8 bytes from 0x80 up could be negative where char is signed and
        // count as control characters.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// The key-file format's blanks: spaces and tabs.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<std::string> string_value(std::string_view text) {
    if (has_control_character(text) || !text::is_valid_utf8(text)) return std::nullopt;
    std::string out;
    out.reserve(text.size() + 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') out += "\\\\";
        else if (c == ' ' && i == 0) out += "\\s";
        else out += c;
    }
    return out;
}

std::optional<std::string> exec_value(const std::vector<std::string>& args) {
    // Launchers undo the string escapes first, then the quoting, then expand
    // field codes, so each argument is quoted and its "%" doubled before the
    // whole line is escaped as a string.
    std::string line;
    for (const std::string& arg : args) {
        if (!line.empty()) line += ' ';
        line += '"';
        for (char c : arg) {
            // The backslash added here is doubled again by string_value: the argument a$b becomes
            // "a\$b" in the line and "a\\$b" in the file.
            if (c == '"' || c == '`' || c == '$' || c == '\\') line += '\\';
            if (c == '%') line += '%';
            line += c;
        }
        line += '"';
    }
    return string_value(line);
}

// The result is a view into `text`, so it is valid only as long as the caller keeps that text.
std::optional<std::string_view> entry_value(std::string_view text, std::string_view key) {
    std::optional<std::string_view> found;
    bool in_entry_group = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string_view trimmed = trim_blanks(line);
        if (trimmed.empty() || trimmed.front() == '#') continue;
        if (trimmed.front() == '[') {
            // Any other group header ends the match, so a key of the same name in a later group
            // isn't picked up.
            in_entry_group = trimmed == "[Desktop Entry]";
            continue;
        }
        if (!in_entry_group) continue;
        // Split at the first "=", so a value may hold more of them: Exec=a b=c gives "a b=c".
        const std::size_t eq = trimmed.find('=');
        if (eq == std::string_view::npos) continue;
        if (trim_blanks(trimmed.substr(0, eq)) == key) found = trim_blanks(trimmed.substr(eq + 1));
    }
    return found;
}

}  // namespace strell_core::platform::desktop_entry
