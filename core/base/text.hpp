#pragma once
// Small text helpers shared across the library.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace strell_core::text {

// True for the ASCII white space characters: space, tab, line feed, carriage
// return, form feed and vertical tab.
constexpr bool is_ascii_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// True when `bytes` is well-formed UTF-8: no stray continuation bytes, no
// overlong forms, no surrogates, nothing beyond U+10FFFF.
bool is_valid_utf8(std::string_view bytes) noexcept;

// Every byte is visible ASCII (0x20 to 0x7E) or a tab: what a header value
// must hold to count as text.
bool is_header_text(std::string_view value) noexcept;

// Eight bytes at a time: a text's bytes read as one word, and tests of every
// byte of a word at once. The tests say whether some byte passes, not which.
inline std::uint64_t word_at(const char* at) noexcept {
    std::uint64_t w;
    std::memcpy(&w, at, sizeof w);
    return w;
}
inline constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
// Some byte of `w` is below `n` (n at most 0x80).
constexpr bool word_has_below(std::uint64_t w, unsigned char n) noexcept {
    return ((w - kEveryByte * n) & ~w & kHighBits) != 0;
}
// Some byte of `w` is `c`.
constexpr bool word_has(std::uint64_t w, unsigned char c) noexcept { return word_has_below(w ^ (kEveryByte * c), 1); }

// Where the first byte of `s` from `from` on that `picks` stands, the size
// when none does: eight bytes at a time, those a word `may_hold` can't hold
// passed over whole (it may say yes wrongly, never no).
template <class MayHold, class Picks>
std::size_t find_byte(std::string_view s, std::size_t from, MayHold may_hold, Picks picks) noexcept {
    std::size_t i = from;
    for (; i + 8 <= s.size(); i += 8) {
        if (!may_hold(word_at(s.data() + i))) continue;
        for (std::size_t j = i; j < i + 8; ++j)
            if (picks(s[j])) return j;
    }
    for (; i < s.size(); ++i)
        if (picks(s[i])) return i;
    return s.size();
}

// `s` without ASCII white space at either end.
constexpr std::string_view trim_ascii_space(std::string_view s) noexcept {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

// True when `needle` occurs in `hay`.
constexpr bool contains(std::string_view hay, std::string_view needle) noexcept {
    return hay.find(needle) != std::string_view::npos;
}

// A word looked for between two double quotes, as a JSON text holds a
// member's name, with where in it the search starts: its first '_' or '.',
// which JSON holds far fewer times than quotes, else its first letter. Made
// when the program is compiled, so that a search of every line of a stream
// doesn't look for the start again each time.
class QuotedWord {
public:
    consteval QuotedWord(const char* word) : QuotedWord(std::string_view(word)) {}
    consteval QuotedWord(std::string_view word) : word_(word) {
        while (anchor_ < word.size() && word[anchor_] != '_' && word[anchor_] != '.') ++anchor_;
        if (anchor_ == word.size()) anchor_ = 0;
    }
    constexpr std::string_view word() const noexcept { return word_; }
    constexpr std::size_t anchor() const noexcept { return anchor_; }

private:
    std::string_view word_;
    std::size_t anchor_ = 0;
};

// True when `hay` holds `word` between two double quotes: the same as
// contains() of the quoted word.
bool contains_quoted(std::string_view hay, QuotedWord word) noexcept;
// The same of the one place where the word's '_' or '.' (its anchor) would
// stand at `at`, so that one walk over a text's '_' or '.' can look for
// several words that have one.
bool quoted_at(std::string_view hay, std::size_t at, QuotedWord word) noexcept;

// A copy with the ASCII letters in lower case; other bytes as they are.
std::string lower_ascii(std::string_view s);

// Copies `s` to `at`, in room the caller made for it, and returns the end:
// for text put together from known parts, faster than appending them.
inline char* put(char* at, std::string_view s) noexcept {
    if (s.empty()) return at;  // an empty view may have no data at all
    std::memcpy(at, s.data(), s.size());
    return at + s.size();
}

constexpr char lower_ascii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal when ASCII letters are compared without regard to case.
constexpr bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    return true;
}

// The characters Unicode counts as white space.
bool is_unicode_space(char32_t c) noexcept;

// The code point that starts at s[i] of UTF-8 text, with its length. A
// sequence the end of `s` cuts short reads as one byte standing for U+FFFD,
// so text that isn't UTF-8 is never read past its end.
char32_t decode_utf8_at(std::string_view s, std::size_t i, std::size_t* len) noexcept;

// Appends a Unicode scalar value (below U+110000, no surrogate) as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// Valid UTF-8 text without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view s) noexcept;

// Valid UTF-8 text cut at Unicode white space into its non-empty pieces,
// joined with single blanks.
std::string normalise_unicode_space(std::string_view s);

// The first `max` code points of valid UTF-8 text.
std::string_view first_code_points(std::string_view s, std::size_t max) noexcept;

// `text` as a terminal or a log line may show it: C0 and C1 control
// characters and DEL written as \u00XX (tabs kept), so that no name or
// message from outside moves the cursor, recolours or retitles a terminal,
// or ends the line.
std::string visible_text(std::string_view text);

// The words as a person lists them: "a", "a and b", "a, b and c".
std::string joined_words(const std::vector<std::string>& words);

// 32 lowercase hexadecimal digits from a random UUID, fresh on every call.
std::string new_uuid_hex();

}  // namespace strell_core::text
