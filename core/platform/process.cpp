#include "core/platform/process.hpp"

namespace strell_core::platform {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// Each maximal prefix of a valid sequence that breaks off becomes one U+FFFD,
// as the usual lossy decoders do, so a stray byte costs one character.
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            // A run of ASCII goes over in one piece.
            std::size_t end = i + 1;
            while (end < n && p[end] < 0x80) ++end;
            out.append(bytes.substr(i, end - i));
            i = end;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;  // overlong
            if (c == 0xED) hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;  // overlong
            if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
        }
        if (len == 0) {
            out.append(kReplacement);
            ++i;
            continue;
        }
        std::size_t j = 1;
        while (j < len && i + j < n) {
            const unsigned char b = p[i + j];
            const bool ok = j == 1 ? (b >= lo && b <= hi) : is_continuation(b);
            if (!ok) break;
            ++j;
        }
        if (j == len) {
            out.append(bytes.substr(i, len));
        } else {
            out.append(kReplacement);
        }
        i += j;
    }
    return out;
}

}  // namespace strell_core::platform
