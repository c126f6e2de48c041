/*
 * One forward pass decodes each sequence to its code point and stops with false at the first
 * malformed one; empty input is valid.
 */
#include "core/text.hpp"

namespace strell_core::text {

bool is_valid_utf8(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int len;
        char32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;  // continuation byte in lead position, overlong lead, or beyond U+10FFFF
        }
        // Keeps the loop below from reading past the end: a sequence cut short by the end of the
        // input is rejected here.
        if (end - p < len) return false;
        for (int i = 1; i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // The lead byte alone can't rule these out: E0 80 80 decodes to 0, ED A0 80 to 0xD800 and
        // F4 90 80 80 to 0x110000. Two-byte forms need no check, since C2 80 already gives 0x80.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += len;
    }
    return true;
}

}  // namespace strell_core::text
