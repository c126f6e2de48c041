/*
 * Turns a version text into three numbers and an optional pre-release, and orders two such texts
 * by them. Parsing narrows one view step by step: the ends, the build metadata, the pre-release,
 * then the dotted numbers. The comparison reaches the pre-releases only when all three numbers are
 * equal. No text is copied, so the caller's text must outlive the parsed parts.
 */
#include "core/base/version_compare.hpp"

#include <algorithm>
#include <compare>

#include "core/base/text.hpp"

namespace strell_core::version_compare {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::uint64_t leading_number(std::string_view piece) {
    std::uint64_t n = 0;
    std::size_t i = 0;
    for (; i < piece.size() && is_digit(piece[i]); ++i) {
        const std::uint64_t d = static_cast<std::uint64_t>(piece[i] - '0');
        // Tested before the multiplication, so that n * 10 + d never wraps; one digit too many
        // makes the whole number 0, not a capped value.
        if (n > (UINT64_MAX - d) / 10) return 0;
        n = n * 10 + d;
    }
    return n;
}

bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    const bool da = all_digits(a), db = all_digits(b);
    if (da && db) {
        // The digits are never converted, so they may be of any length: 9 comes before 10 by
        // length, 10 before 11 by bytes.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    if (da) return std::strong_ordering::less;
    if (db) return std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

// Splits at the next "." (the whole rest when there is none).
std::string_view next_identifier(std::string_view& rest, bool& more) {
    const std::size_t dot = rest.find('.');
    std::string_view id = rest.substr(0, dot);
    more = dot != std::string_view::npos;
    rest = more ? rest.substr(dot + 1) : std::string_view();
    return id;
}

std::strong_ordering compare_pre_release(std::string_view a, std::string_view b) {
    bool more_a = true, more_b = true;
    while (more_a && more_b) {
        const std::string_view ia = next_identifier(a, more_a);
        const std::string_view ib = next_identifier(b, more_b);
        const auto order = compare_identifier(ia, ib);
        if (order != 0) return order;
    }
    // After an equal run the side with identifiers left is the newer: rc.1 is above rc.
    if (more_a) return std::strong_ordering::greater;
    if (more_b) return std::strong_ordering::less;
    return std::strong_ordering::equal;
}

}  // namespace

VersionParts parse_version(std::string_view text) {
    std::string_view s = text::trim_unicode_space(text);
    while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
    // Cut before the dash is looked for, so that 1.2.3+a-b has no pre-release.
    s = s.substr(0, s.find('+'));
    VersionParts out;
    const std::size_t dash = s.find('-');
    if (dash != std::string_view::npos) {
        out.pre_release = s.substr(dash + 1);
        s = s.substr(0, dash);
    }
    std::uint64_t* fields[] = {&out.major, &out.minor, &out.patch};
    for (int i = 0; i < 3; ++i) {
        // The third piece keeps any further dots: its leading digits count.
        const std::size_t dot = i < 2 ? s.find('.') : std::string_view::npos;
        *fields[i] = leading_number(s.substr(0, dot));
        // Pieces that aren't there keep their 0: 1.2 reads as 1.2.0.
        if (dot == std::string_view::npos) break;
        s = s.substr(dot + 1);
    }
    return out;
}

bool version_is_newer(std::string_view a, std::string_view b) {
    const VersionParts pa = parse_version(a), pb = parse_version(b);
    if (pa.major != pb.major) return pa.major > pb.major;
    if (pa.minor != pb.minor) return pa.minor > pb.minor;
    if (pa.patch != pb.patch) return pa.patch > pb.patch;
    if (!pa.pre_release) return pb.pre_release.has_value();
    if (!pb.pre_release) return false;
    return compare_pre_release(*pa.pre_release, *pb.pre_release) > 0;
}

}  // namespace strell_core::version_compare
