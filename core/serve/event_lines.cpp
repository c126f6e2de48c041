/*
 * Picks the payload out of a `data:` line as a view into the caller's line, or into `repaired`
 * after mending, so that storage must outlive it.
 */
#include "core/serve/event_lines.hpp"

#include "core/platform/process.hpp"
#include "core/base/text.hpp"

namespace strell_core::serve {

std::optional<std::string_view> data_payload(std::string_view line, std::string& repaired) {
    if (!text::is_valid_utf8(line)) {
        repaired = platform::utf8_lossy(line);
        line = repaired;
    }
    line = text::trim_unicode_space(line);
    if (!line.starts_with("data:")) return std::nullopt;
    return text::trim_unicode_space(line.substr(5));
}

}  // namespace strell_core::serve
