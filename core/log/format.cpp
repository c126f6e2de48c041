#include "core/log/format.hpp"

#include <algorithm>
#include <cstdio>

#include "core/log/filter.hpp"
#include "core/text.hpp"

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
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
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

std::string format_time(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // The calendar is worked out here: gmtime_r takes the C library's time
    // zone lock, which every logging thread would queue for.
    const auto us = floor<microseconds>(time);
    const auto day = floor<days>(us);
    const year_month_day date{day};
    const hh_mm_ss clock{us - day};
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()), static_cast<long long>(clock.subseconds().count()));
    return buf;
}

std::string format_line(const Event& event, const LineStyle& style) {
    std::string out;
    out.reserve(64 + event.target.size() + event.message.size() + event.fields.size() * 24);
    if (style.time) {
        out += format_time(*style.time);
        out += ' ';
    }
    const auto name = level_name(event.level);
    if (style.colour) out += level_colour(event.level);
    out.append(5 - std::min<std::size_t>(5, name.size()), ' ');
    out += name;
    if (style.colour) out += kReset;
    out += ' ';
    if (style.colour) out += kDim;
    out += event.target;
    out += ':';
    if (style.colour) out += kReset;
    if (!event.message.empty()) {
        out += ' ';
        out += event.message;
    }
    for (std::size_t i = 0; i < event.fields.size(); ++i) {
        const auto& [field, value] = event.fields[i];
        out += ' ';
        if (style.colour) {
            out += kItalic;
            out += field;
            out += kReset;
            out += kDim;
            out += '=';
            out += kReset;
        } else {
            out += field;
            out += '=';
        }
        if (i < event.quoted.size() && event.quoted[i])
            append_quoted_field(out, value);
        else
            out += value;
    }
    out += '\n';
    return out;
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
