#include "core/log/format.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "core/log/filter.hpp"
#include "core/base/text.hpp"

namespace strell_core::log {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
    }
    return "";
}

// The line is put with a cursor into room made for it beforehand: a log line
// is written for every request, and appending piece by piece cost more than
// the rest of making it.
using text::put;

bool escaped(unsigned char c) noexcept { return c < 0x20 || c == 0x7F || c == '"' || c == '\\'; }

// Where the next byte that is escaped stands in `value`, from `from` on; the
// size when none is. Most values escape nothing.
std::size_t next_escaped(std::string_view value, std::size_t from) noexcept {
    const auto may_hold = [](std::uint64_t w) {
        return text::word_has_below(w, 0x20) || text::word_has(w, 0x7F) || text::word_has(w, '"') ||
               text::word_has(w, '\\');
    };
    return text::find_byte(value, from, may_hold, [](char c) { return escaped(static_cast<unsigned char>(c)); });
}

// Room enough for a quoted value: its quotes, and six characters in place of
// each byte that is escaped ("\u{1f}").
std::size_t quoted_room(std::string_view value) noexcept {
    std::size_t n = value.size() + 2;
    for (std::size_t i = next_escaped(value, 0); i < value.size(); i = next_escaped(value, i + 1)) n += 5;
    return n;
}

char* put_quoted(char* at, std::string_view value) noexcept {
    *at++ = '"';
    std::size_t run = 0;  // start of the bytes that go out as they are
    for (std::size_t i = next_escaped(value, 0); i < value.size(); i = next_escaped(value, run)) {
        const auto c = static_cast<unsigned char>(value[i]);
        at = put(at, value.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': at = put(at, "\\\""); break;
            case '\\': at = put(at, "\\\\"); break;
            case '\n': at = put(at, "\\n"); break;
            case '\r': at = put(at, "\\r"); break;
            case '\t': at = put(at, "\\t"); break;
            case '\0': at = put(at, "\\0"); break;
            default: {
                constexpr std::string_view kHex = "0123456789abcdef";
                at = put(at, "\\u{");
                if (c >= 0x10) *at++ = kHex[c >> 4];
                *at++ = kHex[c & 0xF];
                *at++ = '}';
            }
        }
    }
    at = put(at, value.substr(run));
    *at++ = '"';
    return at;
}

}  // namespace

void append_quoted_field(std::string& out, std::string_view value) {
    const std::size_t old = out.size();
    out.resize(old + quoted_room(value));
    char* const begin = out.data() + old;
    out.resize(old + static_cast<std::size_t>(put_quoted(begin, value) - begin));
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "?";
}

namespace {

// Writes value as exactly width decimal digits, from the right.
void put_digits(char* at, unsigned long long value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

}  // namespace

namespace {

constexpr std::size_t kTimeRoom = 80;  // the most put_time writes

char* put_time(char* at, std::chrono::system_clock::time_point time) noexcept {
    using namespace std::chrono;
    // The calendar is worked out here: gmtime_r takes the C library's time
    // zone lock, which every logging thread would queue for. The digits are
    // put by hand, as this runs for every line written; lines of the same
    // second as the thread's last one take its date and time as they stand.
    const auto us = floor<microseconds>(time);
    thread_local seconds last_second = seconds::min();
    thread_local char last_text[] = "0000-00-00T00:00:00.000000Z";
    const seconds second = floor<seconds>(us).time_since_epoch();
    if (second == last_second) {
        put_digits(last_text + 20, static_cast<unsigned long long>((us.time_since_epoch() - second).count()), 6);
        return put(at, {last_text, sizeof last_text - 1});
    }
    const auto day = floor<days>(us);
    const year_month_day date{day};
    const hh_mm_ss clock{us - day};
    const int year = static_cast<int>(date.year());
    if (year < 0 || year > 9999) {
        char buf[kTimeRoom];
        const int n = std::snprintf(buf, sizeof buf, "%d-%02u-%02uT%02d:%02d:%02d.%06lldZ", year,
                                    static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                    static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                                    static_cast<int>(clock.seconds().count()),
                                    static_cast<long long>(clock.subseconds().count()));
        if (n <= 0) return at;
        return put(at, {buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1)});
    }
    char buf[] = "0000-00-00T00:00:00.000000Z";
    put_digits(buf, static_cast<unsigned>(year), 4);
    put_digits(buf + 5, static_cast<unsigned>(date.month()), 2);
    put_digits(buf + 8, static_cast<unsigned>(date.day()), 2);
    put_digits(buf + 11, static_cast<unsigned long long>(clock.hours().count()), 2);
    put_digits(buf + 14, static_cast<unsigned long long>(clock.minutes().count()), 2);
    put_digits(buf + 17, static_cast<unsigned long long>(clock.seconds().count()), 2);
    put_digits(buf + 20, static_cast<unsigned long long>(clock.subseconds().count()), 6);
    std::copy_n(buf, sizeof buf, last_text);
    last_second = second;
    return put(at, {buf, sizeof buf - 1});
}

}  // namespace

void append_time(std::string& out, std::chrono::system_clock::time_point time) {
    char buf[kTimeRoom];
    out.append(buf, static_cast<std::size_t>(put_time(buf, time) - buf));
}

std::string format_time(std::chrono::system_clock::time_point time) {
    std::string out;
    append_time(out, time);
    return out;
}

namespace {

// The line from either form of the fields: the Event's (name, value) pairs
// with their quoting flags, or the macros' Field records.
template <class Value>
void append_line_of(std::string& out, Level level, std::string_view target, std::string_view message,
                    std::size_t count, const Value& field, const LineStyle& style) {
    // The escapes of the coloured form: the level's, the target's and each
    // field name's.
    constexpr std::size_t kHeadEscapes = 32, kFieldEscapes = 20;
    std::size_t room = kTimeRoom + 1 + 8 + kHeadEscapes + target.size() + 2 + message.size() + 1;
    for (std::size_t i = 0; i < count; ++i) {
        const auto [key, value, quoted] = field(i);
        room += 2 + kFieldEscapes + key.size() + (quoted ? quoted_room(value) : value.size());
    }
    const std::size_t old = out.size();
    out.resize(old + room);
    char* const begin = out.data() + old;
    char* at = begin;

    if (style.time) {
        at = put_time(at, *style.time);
        *at++ = ' ';
    }
    const auto name = level_name(level);
    const std::size_t shown = std::min<std::size_t>(5, name.size());
    if (style.colour) {
        at = put(at, level_colour(level));
        at = std::fill_n(at, 5 - shown, ' ');
        at = put(at, name);
        at = put(at, kReset);
        *at++ = ' ';
        at = put(at, kDim);
        at = put(at, target);
        *at++ = ':';
        at = put(at, kReset);
    } else {
        // The level right-aligned in five columns, then the target.
        at = std::fill_n(at, 5 - shown, ' ');
        at = put(at, name.substr(0, shown));
        *at++ = ' ';
        at = put(at, target);
        *at++ = ':';
    }
    if (!message.empty()) {
        *at++ = ' ';
        at = put(at, message);
    }
    for (std::size_t i = 0; i < count; ++i) {
        const auto [key, value, quoted] = field(i);
        *at++ = ' ';
        if (style.colour) {
            at = put(at, kItalic);
            at = put(at, key);
            at = put(at, kReset);
            at = put(at, kDim);
            *at++ = '=';
            at = put(at, kReset);
        } else {
            at = put(at, key);
            *at++ = '=';
        }
        at = quoted ? put_quoted(at, value) : put(at, value);
    }
    *at++ = '\n';
    out.resize(old + static_cast<std::size_t>(at - begin));
}

struct FieldParts {
    std::string_view name, value;
    bool quoted;
};

}  // namespace

std::string format_line(const Event& event, const LineStyle& style) {
    std::string out;
    append_line_of(out, event.level, event.target, event.message, event.fields.size(),
                   [&](std::size_t i) {
                       return FieldParts{event.fields[i].first, event.fields[i].second,
                                         i < event.quoted.size() && event.quoted[i]};
                   },
                   style);
    return out;
}

void append_line(std::string& out, Level level, std::string_view target, std::string_view message,
                 std::span<const Field> fields, const LineStyle& style) {
    append_line_of(out, level, target, message, fields.size(),
                   [&](std::size_t i) { return FieldParts{fields[i].name, fields[i].value(), fields[i].quoted}; }, style);
}

bool colour_from_env_value(const char* no_color) {
    if (no_color == nullptr || *no_color == '\0') return true;
    return !text::is_valid_utf8(no_color);
}

bool console_colour(const char* no_color, const char* term, bool stream_is_terminal) {
    if (!stream_is_terminal) return false;
    if (term != nullptr && std::string_view(term) == "dumb") return false;
    return colour_from_env_value(no_color);
}

}  // namespace strell_core::log
