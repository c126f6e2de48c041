/*
 * Holds the non-template text helpers behind the debug form.
 */
#include "core/daemon/status/debug.hpp"

namespace strell_core::daemon::status {

std::string camel_case(std::string_view snake) {
    std::string out;
    out.reserve(snake.size());
    bool upper = true;
    for (char c : snake) {
        if (c == '_') {
            upper = true;
            continue;
        }
        // Only ASCII a to z is raised. A digit uses up the pending capital, so "gpu_2x" becomes
        // "Gpu2x".
        out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        upper = false;
    }
    return out;
}

namespace debug_detail {

void append_quoted_text(std::string& out, std::string_view s) { json::append_quoted(out, s); }

}  // namespace debug_detail

}  // namespace strell_core::daemon::status
