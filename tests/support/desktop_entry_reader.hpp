#pragma once
// Reading a desktop entry's Exec value back as a launcher does, written from
// the desktop-entry format alone so that it can't share a mistake with the
// writer: undo the string escapes, split at blanks outside double quotes,
// undo the quoting, then replace each "%%" by "%".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace strell_test_support {

// The arguments; nothing when the value is malformed: an unknown string
// escape, an unterminated quote, a character left unescaped inside quotes
// that must be escaped there, a reserved character outside quotes, or a
// field code other than "%%".
inline std::optional<std::vector<std::string>> split_exec_value(std::string_view value) {
    std::string line;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            line += value[i];
            continue;
        }
        if (++i == value.size()) return std::nullopt;
        switch (value[i]) {
            case 's': line += ' '; break;
            case 'n': line += '\n'; break;
            case 't': line += '\t'; break;
            case 'r': line += '\r'; break;
            case '\\': line += '\\'; break;
            default: return std::nullopt;
        }
    }

    std::vector<std::string> quoted_args;
    std::optional<std::string> arg;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ') {
            if (arg) quoted_args.push_back(std::move(*arg));
            arg.reset();
            continue;
        }
        if (!arg) arg.emplace();
        if (c == '"') {
            for (++i;; ++i) {
                if (i == line.size()) return std::nullopt;
                const char q = line[i];
                if (q == '"') break;
                if (q == '`' || q == '$') return std::nullopt;
                if (q == '\\') {
                    if (++i == line.size()) return std::nullopt;
                    const char e = line[i];
                    if (e != '"' && e != '`' && e != '$' && e != '\\') return std::nullopt;
                    *arg += e;
                    continue;
                }
                *arg += q;
            }
            continue;
        }
        if (std::string_view("\t\n'\\><~|&;$*?#()`").find(c) != std::string_view::npos) return std::nullopt;
        *arg += c;
    }
    if (arg) quoted_args.push_back(std::move(*arg));

    std::vector<std::string> args;
    for (const std::string& a : quoted_args) {
        std::string out;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i] != '%') {
                out += a[i];
                continue;
            }
            if (i + 1 == a.size() || a[i + 1] != '%') return std::nullopt;
            out += '%';
            ++i;
        }
        args.push_back(std::move(out));
    }
    return args;
}

}  // namespace strell_test_support
