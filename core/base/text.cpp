/*
 * Checks, walks and rewrites text held as UTF-8 or ASCII bytes. The functions that trim or fold
 * Unicode white space or count code points step through the text with decode_utf8_at, which
 * assumes its input is UTF-8; is_valid_utf8 is the strict check. lower_ascii changes single bytes
 * and leaves longer characters as they are, while visible_text also recognises the two-byte C1
 * controls.
 */
#include "core/base/text.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <cstring>

namespace strell_core::text {

bool is_header_text(std::string_view value) noexcept {
    // A word of visible ASCII throughout passes whole: a byte below 0x20 or
    // from 0xA0 sets its top bit in the word less 0x20, one from 0x7F to 0xFE
    // in the word plus one. Another is looked at byte by byte (a tab passes).
    const auto may_fail = [](std::uint64_t w) {
        // 0x1F less 0x20 wraps to 0xFF and 0x7F plus one is 0x80, so both set the top bit. A tab
        // sets it too, which is why fails decides about the bytes of a flagged word.
        return (((w - kEveryByte * 0x20) | (w + kEveryByte)) & kHighBits) != 0;
    };
    const auto fails = [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c != '\t' && (c < 0x20 || c > 0x7E);
    };
    return find_byte(value, 0, may_fail, fails) == value.size();
}

bool quoted_at(std::string_view hay, std::size_t at, QuotedWord quoted) noexcept {
    const std::string_view word = quoted.word();
    const std::size_t anchor = quoted.anchor();
    // at is where the word's anchor character stands. The word needs a quote on either side, so
    // there must be room for one before its start and one after its end; at is compared with the
    // size first because the subtraction is unsigned.
    if (at <= anchor || at >= hay.size() || hay.size() - at <= word.size() - anchor) return false;
    const std::size_t start = at - anchor;
    return hay[start - 1] == '"' && std::memcmp(hay.data() + start, word.data(), word.size()) == 0 &&
           hay[start + word.size()] == '"';
}

bool contains_quoted(std::string_view hay, QuotedWord quoted) noexcept {
    const std::string_view word = quoted.word();
    const std::size_t anchor = quoted.anchor();
    const char first = word[anchor];
    // Looks for the anchor character alone and checks the rest at each hit. The first place it can
    // stand is anchor + 1, after the opening quote and the word's characters before the anchor.
    for (std::size_t at = hay.find(first, anchor + 1); at != std::string_view::npos; at = hay.find(first, at + 1))
        if (quoted_at(hay, at, quoted)) return true;
    return false;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        // ASCII 32 bytes at a time, in a loop the compiler can vectorise.
        if (end - p >= 32) {
            // The bytes ored together stay below 0x80 just when all 32 are ASCII. Otherwise one
            // character is decoded below and the block test is tried again from there.
            unsigned char any = 0;
            for (int i = 0; i < 32; ++i) any |= p[i];
            if (any < 0x80) {
                p += 32;
                continue;
            }
        } else if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if ((word & 0x8080808080808080ull) == 0) {
                p += 8;
                continue;
            }
        }
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int len;
        char32_t cp;
        // 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which take
        // one byte.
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
        if (end - p < len) return false;
        for (int i = 1; i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // The lead byte alone doesn't rule these out: E0 80 80 decodes to 0, which has a shorter
        // form, ED A0 80 to the surrogate U+D800, and F4 90 80 80 to U+110000.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += len;
    }
    return true;
}

bool is_unicode_space(char32_t c) noexcept {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // The zero-width space U+200B isn't counted.
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Doesn't check cp: it must be at most U+10FFFF and no surrogate for the result to be UTF-8.
// U+20AC is written as E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// i must be below s.size(). The length returned is at least 1 and never runs past the end, so
// loops that add it always advance and stop.
char32_t decode_utf8_at(std::string_view s, std::size_t i, std::size_t* len) noexcept {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    if (c < 0x80) { *len = 1; return c; }
    // A lead byte whose sequence runs past the end, which only text that
    // isn't UTF-8 has, is one byte that stands for no character.
    const std::size_t need = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (s.size() - i < need) { *len = 1; return 0xFFFD; }
    if (c < 0xE0) { *len = 2; return (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F); }
    if (c < 0xF0) { *len = 3; return (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F); }
    *len = 4;
    return (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
           (b(3) & 0x3F);
}

std::string_view trim_unicode_space(std::string_view s) noexcept {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t len;
        if (!is_unicode_space(decode_utf8_at(s, begin, &len))) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // From the back, continuation bytes are skipped to find the lead byte of the last
        // character; begin bounds the walk.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t len;
        if (!is_unicode_space(decode_utf8_at(s, start, &len))) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string normalise_unicode_space(std::string_view s) {
    std::string out;
    // Each run of white space shrinks to one byte or none, so the result never outgrows s.
    out.reserve(s.size());
    bool pending_blank = false;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len;
        const char32_t c = decode_utf8_at(s, i, &len);
        if (is_unicode_space(c)) {
            pending_blank = !out.empty();
        } else {
            if (pending_blank) out += ' ';
            pending_blank = false;
            out.append(s.substr(i, len));
        }
        i += len;
    }
    return out;
}

std::string_view first_code_points(std::string_view s, std::size_t max) noexcept {
    std::size_t i = 0;
    // Counts code points, not bytes: the first 2 of "héllo" take 3 bytes when é is a single code
    // point.
    for (std::size_t n = 0; n < max && i < s.size(); ++n) {
        std::size_t len;
        (void)decode_utf8_at(s, i, &len);
        i += len;
    }
    return s.substr(0, i);
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

namespace {

// C1 controls (U+0080 to U+009F) as UTF-8: 0xC2 then 0x80 to 0x9F.
bool c1_at(std::string_view text, std::size_t i) noexcept {
    return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
           static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

bool control_at(std::string_view text, std::size_t i) noexcept {
    const auto c = static_cast<unsigned char>(text[i]);
    return (c < 0x20 && c != '\t') || c == 0x7F || c1_at(text, i);
}

}  // namespace

std::string joined_words(const std::vector<std::string>& words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Three words give "a, b and c", two give "a and b".
        if (i > 0) out += i + 1 == words.size() ? " and " : ", ";
        out += words[i];
    }
    return out;
}

std::string visible_text(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!control_at(text, i)) {
            out += text[i];
            continue;
        }
        if (c1_at(text, i)) ++i;
        const auto c = static_cast<unsigned char>(text[i]);
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    return out;
}

std::string new_uuid_hex() {
    static constexpr char kHex[] = "0123456789abcdef";
    // A generator isn't meant to be shared between threads without a lock, so each thread keeps
    // its own.
    thread_local boost::uuids::random_generator generate;
    const boost::uuids::uuid id = generate();
    std::string text;
    text.reserve(32);
    for (auto byte : id) {
        text += kHex[byte >> 4];
        text += kHex[byte & 15];
    }
    return text;
}

}  // namespace strell_core::text
