/*
 * Compiles a comma-separated directive list into targets with the lowest level each lets through,
 * then decides for each event whether it passes. Parsing is all or nothing: one bad directive
 * gives no filter, and from_env_value then falls back to info. The directives are kept longest
 * target first, an order the lookup depends on, and the lowest threshold of all is worked out
 * beforehand so that enabled can turn many events away without a lookup.
 */
#include "core/log/filter.hpp"
#include "core/base/text.hpp"

#include <algorithm>
#include <map>

namespace strell_core::log {

namespace {

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n";
    const auto first = s.find_first_not_of(ws);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(ws);
    return s.substr(first, last - first + 1);
}

std::optional<std::uint8_t> parse_level(std::string_view s) {
    // The numbers are compared directly with an event's level. "off" stands above "error", so as a
    // threshold it lets nothing through. Only the input is folded to lower case; the names here
    // must already be.
    static constexpr std::pair<std::string_view, std::uint8_t> names[] = {
        {"trace", 0}, {"debug", 1}, {"info", 2}, {"warn", 3}, {"error", 4}, {"off", 5},
    };
    for (const auto& [name, min] : names) {
        if (s.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < s.size() && same; ++i) {
            char c = s[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == name[i];
        }
        if (same) return min;
    }
    return std::nullopt;
}

bool segment_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// A module path: one or more non-empty segments joined by "::".
bool valid_target(std::string_view s) {
    if (s.empty()) return false;
    std::size_t i = 0;
    while (true) {
        const std::size_t start = i;
        while (i < s.size() && segment_char(s[i])) ++i;
        // No characters were taken, so a segment is empty: this refuses "::a", "a::::b" and also
        // "a::", where the loop comes round at the very end of the text.
        if (i == start) return false;
        if (i == s.size()) return true;
        if (s.substr(i, 2) != "::") return false;
        i += 2;
    }
}

}  // namespace

bool target_within(std::string_view target, std::string_view parent) {
    if (!target.starts_with(parent)) return false;
    const auto rest = target.substr(parent.size());
    return rest.empty() || rest.starts_with("::");
}

std::optional<Filter> Filter::parse(std::string_view text) {
    std::optional<std::uint8_t> default_min;
    std::map<std::string, std::uint8_t, std::less<>> targets;  // a later directive replaces an earlier one
    bool any = false;
    while (true) {
        const auto comma = text.find(',');
        const auto piece = trim(text.substr(0, comma));
        if (!piece.empty()) {
            any = true;
            const auto eq = piece.find('=');
            if (eq == std::string_view::npos) {
                // The level is tried first, so a bare "debug" is never a target; a module of that
                // name needs the form "debug=trace".
                if (auto level = parse_level(piece)) {
                    default_min = *level;
                } else if (valid_target(piece)) {
                    targets[std::string(piece)] = 0;
                } else {
                    return std::nullopt;
                }
            } else {
                const auto target = trim(piece.substr(0, eq));
                const auto level = parse_level(trim(piece.substr(eq + 1)));
                if (!level || !valid_target(target)) return std::nullopt;
                targets[std::string(target)] = *level;
            }
        }
        // Must come before the prefix is removed: npos + 1 wraps to 0, which would leave the text
        // as it is and repeat the last piece forever.
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (!any) return std::nullopt;

    Filter f;
    if (default_min) f.default_min_ = *default_min;
    for (auto& [target, min] : targets) f.directives_.push_back({target, min});
    // Longest first lets min_for stop at its first match. With "a=warn,a::b=debug", an event from
    // "a::b::c" meets "a::b" before "a" and gets debug.
    std::stable_sort(f.directives_.begin(), f.directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    // For "info,strell_core::serve=debug" the default is 2 and the directive 1, so this becomes 1:
    // trace events are refused at once, while debug events still need the lookup.
    f.lowest_min_ = f.default_min_;
    for (const auto& d : f.directives_) f.lowest_min_ = std::min(f.lowest_min_, d.min);
    return f;
}

Filter Filter::info() { return Filter(); }

Filter Filter::from_env_value(const char* value) {
    if (value == nullptr) return info();
    const std::string_view text(value);
    if (!text::is_valid_utf8(text)) return info();
    if (auto f = parse(text)) return std::move(*f);
    return info();
}

std::uint8_t Filter::min_for(std::string_view target, const std::vector<Directive>& by_length,
                             std::uint8_t fallback) {
    for (const auto& d : by_length)
        if (target_within(target, d.target)) return d.min;
    return fallback;
}

bool Filter::enabled(Level level, std::string_view target) const {
    const auto lv = static_cast<std::uint8_t>(level);
    if (lv < lowest_min_) return false;
    // Passing the quick test isn't enough: with that same list, a debug event from
    // "strell_core::log" matches no directive, falls back to 2 and is refused.
    return lv >= min_for(target, directives_, default_min_);
}

}  // namespace strell_core::log
