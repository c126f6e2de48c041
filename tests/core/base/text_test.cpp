// Reading UTF-8 from text that may not be UTF-8: header values, files other
// programs wrote.

#include "core/base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace strell_core;

TEST(Utf8Reading, ASequenceCutShortByTheEndIsOneByteAndNeverReadPast) {
    // Each view ends inside a longer sequence of its buffer; before, the
    // reader took the bytes beyond the view as the rest of the character.
    const std::string euro = "\xE2\x82\xAC", clef = "\xF0\x9D\x84\x9E", e_acute = "\xC3\xA9";
    for (const std::string* whole : {&e_acute, &euro, &clef}) {
        for (std::size_t cut = 1; cut < whole->size(); ++cut) {
            std::size_t len = 0;
            EXPECT_EQ(text::decode_utf8_at(std::string_view(*whole).substr(0, cut), 0, &len), U'\uFFFD');
            EXPECT_EQ(len, 1u);
        }
        std::size_t len = 0;
        EXPECT_NE(text::decode_utf8_at(*whole, 0, &len), U'\uFFFD');
        EXPECT_EQ(len, whole->size());
    }
    // Trimming such text keeps the stray byte as a character that isn't space.
    const std::string padded = " a \xF0";
    EXPECT_EQ(text::trim_unicode_space(std::string_view(padded)), "a \xF0");
    const std::string cut_space = "\xE2\x80\x83";  // an em space, cut after its lead byte
    EXPECT_EQ(text::trim_unicode_space(std::string_view(cut_space).substr(0, 1)), "\xE2");
}

// Header text is visible ASCII and tabs: a byte outside it fails the value
// wherever it stands, in a value long enough to be read a word at a time.
TEST(HeaderText, AByteOutsideVisibleAsciiAnywhereFailsTheValue) {
    const std::string plain = "Bearer abc-DEF_012~ xyz";
    EXPECT_TRUE(text::is_header_text(plain));
    EXPECT_TRUE(text::is_header_text(""));
    EXPECT_TRUE(text::is_header_text(" ~\t !"));
    const std::pair<char, bool> bytes[] = {{'\t', true},    {' ', true},     {'~', true},      {'\x1f', false},
                                           {'\x7f', false}, {'\x80', false}, {'\xff', false}, {'\0', false},
                                           {'\r', false},   {'\n', false}};
    for (const auto& [byte, passes] : bytes)
        for (std::size_t at = 0; at <= plain.size(); ++at) {
            std::string value = plain;
            value.insert(at, 1, byte);
            EXPECT_EQ(text::is_header_text(value), passes) << "byte " << int(static_cast<unsigned char>(byte)) << " at " << at;
        }
}

// A quoted word is found wherever contains() finds it with its quotes: at
// either end, after unquoted occurrences, and never without both quotes.
TEST(ContainsQuoted, AgreesWithASearchForTheQuotedWord) {
    const char* cases[] = {"\"usage\"", "{\"usage\":1}", "usage \"usage\"", "\"usage", "usage\"", "usage", "",
                           "\"usages\"", "x\"usage\"", "\"\"usage\"\"", "\"usag\"e\""};
    for (std::string_view hay : cases)
        EXPECT_EQ(text::contains_quoted(hay, "usage"), text::contains(hay, "\"usage\"")) << hay;
    // A word searched from its '_' or '.': the part before it counts too.
    const char* joined[] = {"\"tool_calls\"", "x\"tool_calls\"", "\"tool_call\"", "\"xtool_calls\"", "_calls\"",
                            "\"tool_calls", "\"tool_calls\" \"tool_calls\"", "\"ool_calls\" \"tool_calls\""};
    for (std::string_view hay : joined)
        EXPECT_EQ(text::contains_quoted(hay, "tool_calls"), text::contains(hay, "\"tool_calls\"")) << hay;
    // Asked at each '_' of a text, as one walk over a line asks, the first
    // '_' and the last byte among them: found where the quoted word stands
    // with its '_' there, and nowhere else.
    const std::string line = "_\"tool_calls\"_x\"tool_calls_\"ool_calls\"_";
    std::size_t found = 0;
    for (std::size_t at = line.find('_'); at != std::string::npos; at = line.find('_', at + 1)) {
        const bool here = at >= 5 && line.compare(at - 5, 12, "\"tool_calls\"") == 0;
        EXPECT_EQ(text::quoted_at(line, at, "tool_calls"), here) << at;
        found += here ? 1 : 0;
    }
    EXPECT_EQ(found, 1u);
}

// Lists as the desktop's and the command line's sentences show them: the
// last two joined by "and", no comma before it, and nothing for no words.
TEST(JoinedWords, AsAPersonListsThem) {
    struct Case {
        std::vector<std::string> words;
        std::string shown;
    };
    const Case cases[] = {
        {{}, ""},
        {{"Codex"}, "Codex"},
        {{"Codex", "Claude Code"}, "Codex and Claude Code"},
        {{"a", "b", "c", "d"}, "a, b, c and d"},
    };
    for (const Case& c : cases) EXPECT_EQ(text::joined_words(c.words), c.shown);
}

}  // namespace
