#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/log/capture.hpp"
#include "core/log/format.hpp"

namespace {

using namespace strell_core::log;

// The event exactly as emit() builds it from the macros' fields.
Event make(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    Capture capture;
    emit(level, target, message, fields);
    auto events = capture.events();
    EXPECT_EQ(events.size(), 1u);
    return events.at(0);
}

TEST(FormatLine, PlainLayout) {
    const std::pair<Event, std::string> cases[] = {
        {make(Level::Info, "strell_core::fsutil", "message"), " INFO strell_core::fsutil: message\n"},
        {make(Level::Error, "strell_core::fsutil", "could not write", {{"error", "disk full"}, {"bytes", 4096}}),
         "ERROR strell_core::fsutil: could not write error=\"disk full\" bytes=4096\n"},
        {make(Level::Warn, "tarnwick", "m",
              {{"ok", true}, {"ratio", 0.5}, {"whole", 3.0}, {"count", 7ul}, Field::raw("path", "/a b/c")}),
         " WARN tarnwick: m ok=true ratio=0.5 whole=3.0 count=7 path=/a b/c\n"},
        {make(Level::Trace, "a", "", {{"n", -1}}), "TRACE a: n=-1\n"},
        {make(Level::Debug, "a::b", "m", {{"empty", ""}}), "DEBUG a::b: m empty=\"\"\n"},
        // Texts can't end the line or break out of their quotes.
        {make(Level::Info, "a", "m", {{"v", std::string("say \"hi\"\n\tback\\slash\x01\x7f" "caf\xc3\xa9")}}),
         " INFO a: m v=\"say \\\"hi\\\"\\n\\tback\\\\slash\\u{1}\\u{7f}caf\xc3\xa9\"\n"},
        // An event built by hand without quoting flags shows its values bare.
        {Event{Level::Info, "a", "m", {{"k", "v w"}}, {}}, " INFO a: m k=v w\n"},
    };
    for (const auto& [event, expected] : cases) EXPECT_EQ(format_line(event), expected);
}

TEST(FormatLine, ColouredLayout) {
    const auto event = make(Level::Warn, "strell_core::fsutil", "message", {{"error", "disk full"}, {"n", 1}});
    EXPECT_EQ(format_line(event, {true, std::nullopt}),
              "\x1b[33m WARN\x1b[0m \x1b[2mstrell_core::fsutil:\x1b[0m message "
              "\x1b[3merror\x1b[0m\x1b[2m=\x1b[0m\"disk full\" \x1b[3mn\x1b[0m\x1b[2m=\x1b[0m1\n");
    const std::pair<Level, std::string_view> colours[] = {
        {Level::Trace, "\x1b[35mTRACE"}, {Level::Debug, "\x1b[34mDEBUG"}, {Level::Info, "\x1b[32m INFO"},
        {Level::Warn, "\x1b[33m WARN"},  {Level::Error, "\x1b[31mERROR"},
    };
    for (const auto& [level, start] : colours)
        EXPECT_TRUE(format_line(make(level, "a", "m"), {true, std::nullopt}).starts_with(start)) << start.substr(1);

    // Every byte escaped to its longest form, with colours, after text already
    // in the line.
    std::string worst, shown;
    for (int i = 0; i < 300; ++i) {
        worst += "\x1f\"";
        shown += "\\u{1f}\\\"";
    }
    std::string line = "kept ";
    append_line(line, Level::Info, "a", "m", std::vector<Field>{{"v", worst}, {"w", worst}}, {true, std::nullopt});
    EXPECT_EQ(line, "kept \x1b[32m INFO\x1b[0m \x1b[2ma:\x1b[0m m \x1b[3mv\x1b[0m\x1b[2m=\x1b[0m\"" + shown +
                        "\" \x1b[3mw\x1b[0m\x1b[2m=\x1b[0m\"" + shown + "\"\n");
}

// Each byte that is escaped, at each place of a value long enough to be read
// a word at a time, with the bytes around it going out as they are.
TEST(FormatLine, AnEscapedByteAnywhereInALongValue) {
    const std::pair<char, std::string_view> escapes[] = {
        {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\0', "\\0"}, {'\x1f', "\\u{1f}"}, {'\x7f', "\\u{7f}"},
    };
    const std::string plain = "abcdefgh\xc3\xa9jklmnopqrs";  // 20 bytes, an UTF-8 letter among them
    for (const auto& [byte, shown] : escapes) {
        for (std::size_t at = 0; at <= plain.size(); ++at) {
            std::string value = plain;
            value.insert(at, 1, byte);
            std::string line;
            append_quoted_field(line, value);
            EXPECT_EQ(line, "\"" + plain.substr(0, at) + std::string(shown) + plain.substr(at) + "\"")
                << "byte " << int(static_cast<unsigned char>(byte)) << " at " << at;
        }
    }
    std::string line;
    append_quoted_field(line, plain + plain);
    EXPECT_EQ(line, "\"" + plain + plain + "\"");
}

TEST(FormatLine, FileLayoutHasTimeFirst) {
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1709251199)) +
                    std::chrono::microseconds(123);
    EXPECT_EQ(format_line(make(Level::Info, "tarnwick", "started", {{"port", 8080}}), {false, at}),
              "2024-02-29T23:59:59.000123Z  INFO tarnwick: started port=8080\n");
    EXPECT_EQ(format_time(std::chrono::system_clock::time_point{}), "1970-01-01T00:00:00.000000Z");
    EXPECT_EQ(format_time(std::chrono::system_clock::time_point(std::chrono::microseconds(-1))),
              "1969-12-31T23:59:59.999999Z");
    // Lines of one second in a row, then the next second and a day later.
    const std::pair<std::chrono::microseconds, const char*> times[] = {
        {std::chrono::microseconds(0), "2024-02-29T23:59:59.000000Z"},
        {std::chrono::microseconds(999'999), "2024-02-29T23:59:59.999999Z"},
        {std::chrono::microseconds(123), "2024-02-29T23:59:59.000123Z"},
        {std::chrono::microseconds(1'000'001), "2024-03-01T00:00:00.000001Z"},
        {std::chrono::hours(24) + std::chrono::microseconds(5), "2024-03-01T23:59:59.000005Z"},
    };
    for (const auto& [after, text] : times)
        EXPECT_EQ(format_time(std::chrono::system_clock::time_point(std::chrono::seconds(1709251199)) + after), text);
}

TEST(FormatLine, FloatingFields) {
    const std::pair<double, const char*> cases[] = {
        {0.1, "0.1"}, {-2.0, "-2.0"}, {1e21, "1e+21"}, {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(Field("x", v).value(), text);
    EXPECT_FALSE(Field("x", 0.1).quoted);
}

TEST(ConsoleColour, FromNoColor) {
    const std::pair<const char*, bool> cases[] = {
        {nullptr, true}, {"", true}, {"1", false}, {"0", false}, {"yes please", false}, {"\xff", true},
    };
    for (const auto& [value, colour] : cases)
        EXPECT_EQ(colour_from_env_value(value), colour) << (value ? value : "<unset>");
}

TEST(ConsoleColour, OnlyOnATerminalThatCanShowThem) {
    const struct {
        const char* no_color;
        const char* term;
        bool terminal;
        bool colour;
    } cases[] = {
        {nullptr, "xterm-256color", true, true}, {nullptr, nullptr, true, true},  {"", "dumb", true, false},
        {nullptr, "dumb", true, false},          {"1", "xterm", true, false},     {nullptr, "xterm", false, false},
        {nullptr, "dumber", true, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(console_colour(c.no_color, c.term, c.terminal), c.colour)
            << (c.term ? c.term : "<unset>") << " terminal=" << c.terminal;
}

}  // namespace
