#include "core/log/format.hpp"

#include <algorithm>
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

}  // namespace

void append_quoted_field(std::string& out, std::string_view value) {
    out += '"';
    std::size_t run = 0;  // start of the bytes that go out as they are
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c >= 0x20 && c != 0x7F && c != '"' && c != '\\') continue;
        out.append(value.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default: {
                char buf[12];
                std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                out += buf;
            }
        }
    }
    out.append(value.substr(run));
    out += '"';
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

void append_time(std::string& out, std::chrono::system_clock::time_point time) {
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
        out.append(last_text, sizeof last_text - 1);
        return;
    }
    const auto day = floor<days>(us);
    const year_month_day date{day};
    const hh_mm_ss clock{us - day};
    const int year = static_cast<int>(date.year());
    if (year < 0 || year > 9999) {
        char buf[80];
        const int n = std::snprintf(buf, sizeof buf, "%d-%02u-%02uT%02d:%02d:%02d.%06lldZ", year,
                                    static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                    static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                                    static_cast<int>(clock.seconds().count()),
                                    static_cast<long long>(clock.subseconds().count()));
        if (n > 0) out.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
        return;
    }
    char buf[] = "0000-00-00T00:00:00.000000Z";
    put_digits(buf, static_cast<unsigned>(year), 4);
    put_digits(buf + 5, static_cast<unsigned>(date.month()), 2);
    put_digits(buf + 8, static_cast<unsigned>(date.day()), 2);
    put_digits(buf + 11, static_cast<unsigned long long>(clock.hours().count()), 2);
    put_digits(buf + 14, static_cast<unsigned long long>(clock.minutes().count()), 2);
    put_digits(buf + 17, static_cast<unsigned long long>(clock.seconds().count()), 2);
    put_digits(buf + 20, static_cast<unsigned long long>(clock.subseconds().count()), 6);
    out.append(buf, sizeof buf - 1);
    std::copy_n(buf, sizeof buf, last_text);
    last_second = second;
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
    if (style.time) {
        append_time(out, *style.time);
        out += ' ';
    }
    const auto name = level_name(level);
    if (style.colour) {
        out += level_colour(level);
        out.append(5 - std::min<std::size_t>(5, name.size()), ' ');
        out += name;
        out += kReset;
        out += ' ';
        out += kDim;
        out += target;
        out += ':';
        out += kReset;
    } else {
        // The level right-aligned in five columns, then the target.
        char level_field[7] = "      ";
        std::copy_n(name.data(), std::min<std::size_t>(5, name.size()), level_field + 5 - std::min<std::size_t>(5, name.size()));
        out.append(level_field, 6);
        out += target;
        out += ':';
    }
    if (!message.empty()) {
        out += ' ';
        out += message;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const auto [key, value, quoted] = field(i);
        out += ' ';
        if (style.colour) {
            out += kItalic;
            out += key;
            out += kReset;
            out += kDim;
            out += '=';
            out += kReset;
        } else {
            out += key;
            out += '=';
        }
        if (quoted)
            append_quoted_field(out, value);
        else
            out += value;
    }
    out += '\n';
}

struct FieldParts {
    std::string_view name, value;
    bool quoted;
};

}  // namespace

std::string format_line(const Event& event, const LineStyle& style) {
    std::string out;
    out.reserve(64 + event.target.size() + event.message.size() + event.fields.size() * 24);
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
                   [&](std::size_t i) { return FieldParts{fields[i].name, fields[i].value, fields[i].quoted}; }, style);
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
