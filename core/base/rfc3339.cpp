/*
 * Reads RFC 3339 texts and writes them in UTC. Both readers go through parse_instant, which checks
 * the fixed positions, applies the offset and returns the seconds and fraction apart;
 * parse_rfc3339 then refuses what the system clock can't hold, while parse_rfc3339_seconds drops
 * the fraction. Both writers share format_utc.
 */
#include "core/base/rfc3339.hpp"

#include <cstdio>

namespace strell_core {

using std::chrono::system_clock;

namespace {

// The whole seconds in UTC and the fraction, kept apart so that any year up
// to 9999 fits.
struct Instant {
    std::chrono::sys_seconds seconds;
    // Counted forward from seconds, from zero up to just under one second, also before 1970.
    std::chrono::nanoseconds fraction;
};

std::optional<Instant> parse_instant(std::string_view t) {
    // Checks the length before reading, so the fields below can be asked for at fixed places even
    // in a text that is too short.
    auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
        if (at + n > t.size()) return std::nullopt;
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (t[i] < '0' || t[i] > '9') return std::nullopt;
            v = v * 10 + (t[i] - '0');
        }
        return v;
    };
    auto at = [&](std::size_t i, std::string_view any) { return i < t.size() && any.find(t[i]) != std::string_view::npos; };
    const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
    const auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
    if (!year || !month || !day || !hour || !minute || !second || !at(4, "-") || !at(7, "-") || !at(10, "Tt") ||
        !at(13, ":") || !at(16, ":"))
        return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    // A leap second (60) is allowed as RFC 3339 allows it.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    std::size_t i = 19;
    std::chrono::nanoseconds fraction{0};
    if (at(i, ".")) {
        ++i;
        const std::size_t first = i;
        // The first digit is worth 100,000,000 ns and each next one a tenth of that: ".25" gives
        // 200,000,000 + 50,000,000. After nine digits the scale is 0, so further digits are
        // accepted but add nothing.
        std::int64_t scale = 100'000'000;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            fraction += std::chrono::nanoseconds((t[i] - '0') * scale);
            scale /= 10;
            ++i;
        }
        if (i == first) return std::nullopt;
    }
    std::chrono::minutes offset{0};
    if (at(i, "Zz")) {
        ++i;
    } else if (at(i, "+-")) {
        const bool east = t[i] == '+';
        const auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
        if (!oh || !om || !at(i + 3, ":") || *oh > 23 || *om > 59) return std::nullopt;
        // The offset is how far local time is ahead of UTC, hence the subtraction at the end:
        // 12:00 at +05:30 is 06:30 UTC.
        offset = std::chrono::hours(*oh) + std::chrono::minutes(*om);
        if (!east) offset = -offset;
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != t.size()) return std::nullopt;
    // Second 60 simply carries over: 23:59:60 becomes 00:00:00 of the next day.
    const std::chrono::sys_seconds local = std::chrono::sys_days(date) + std::chrono::hours(*hour) +
                                           std::chrono::minutes(*minute) + std::chrono::seconds(*second);
    return Instant{local - offset, fraction};
}

// The latest whole second the system clock holds.
constexpr std::chrono::seconds kLastClockSecond =
    std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()) - std::chrono::seconds(1);

}  // namespace

std::optional<system_clock::time_point> parse_rfc3339(std::string_view t) {
    const std::optional<Instant> i = parse_instant(t);
    // Tested in seconds before the conversion, because a far year such as 9999 would overflow a
    // 64-bit count of nanoseconds. The limit stops a second short of the clock's end to leave room
    // for the fraction.
    if (!i || i->seconds.time_since_epoch() > kLastClockSecond || i->seconds.time_since_epoch() < -kLastClockSecond)
        return std::nullopt;
    return std::chrono::time_point_cast<system_clock::duration>(i->seconds) + i->fraction;
}

std::optional<std::chrono::sys_seconds> parse_rfc3339_seconds(std::string_view t) {
    const std::optional<Instant> i = parse_instant(t);
    if (!i) return std::nullopt;
    return i->seconds;
}


namespace {

template <class Duration>
std::string format_utc(std::chrono::time_point<system_clock, Duration> t) {
    const auto since = std::chrono::duration_cast<std::chrono::duration<std::int64_t, typename Duration::period>>(
        t.time_since_epoch());
    // Rounding down rather than toward zero keeps the time of day from going negative before 1970:
    // one second before the epoch is day -1 and 86,399 s, written 1969-12-31T23:59:59Z.
    const auto day = std::chrono::floor<std::chrono::days>(since);
    const std::chrono::year_month_day date{std::chrono::sys_days(day)};
    const std::chrono::hh_mm_ss<decltype(since)> time{since - day};
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                          static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                          static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                          static_cast<int>(time.seconds().count()));
    std::string out(buf, static_cast<std::size_t>(n));
    const auto fraction =
        static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(time.subseconds()).count());
    // The test also guarantees a digit other than 0 for the loop below to stop at: 250,000,000 ns
    // is printed as ".250000000" and trimmed to ".25".
    if (fraction != 0) {
        char digits[16];
        std::snprintf(digits, sizeof digits, ".%09lld", fraction);
        std::string_view f(digits);
        while (f.back() == '0') f.remove_suffix(1);
        out += f;
    }
    out += 'Z';
    return out;
}

}  // namespace

std::string format_rfc3339_utc(system_clock::time_point t) { return format_utc(t); }
std::string format_rfc3339_utc(std::chrono::sys_seconds t) { return format_utc(t); }

}  // namespace strell_core
