#include "core/transport/zenoh/keyexpr.hpp"

#include <vector>

namespace strell_core::transport::zenoh {

namespace {

enum class Rule {
    EmptyChunk,
    LoneDollarStar,
    SingleStarAfterDoubleStar,
    DoubleStarAfterDoubleStar,
    StarInChunk,
    DollarAfterDollar,
    SharpOrQMark,
    UnboundDollar,
};

std::string text_of(Rule r, std::string_view s) {
    std::string out = "Invalid Key Expr `";
    out.append(s).append("`: ");
    switch (r) {
        case Rule::EmptyChunk: return out + "empty chunks are forbidden, as well as leading and trailing slashes";
        case Rule::LoneDollarStar: return out + "lone `$*`s must be replaced by `*` to reach canon-form";
        case Rule::SingleStarAfterDoubleStar: return out + "`**/*` must be replaced by `*/**` to reach canon-form";
        case Rule::DoubleStarAfterDoubleStar: return out + "`**/**` must be replaced by `**` to reach canon-form";
        case Rule::StarInChunk: return out + "`*` may only be preceded by `/` or `$`";
        case Rule::DollarAfterDollar: return out + "`$` is not allowed after `$*`";
        case Rule::SharpOrQMark: return out + "`#` and `?` are forbidden characters";
        case Rule::UnboundDollar: return out + "`$` is only allowed in `$*`";
    }
    return out;
}

// One left-to-right pass. A chunk is "*", "**" or text in which "*" appears
// only as part of "$*" (a sub-chunk wildcard); "**" may not be followed by
// another wildcard chunk, since "**/*" and "**/**" have shorter canon forms.
std::optional<Rule> check(std::string_view s) {
    if (s.empty() || s.back() == '/') return Rule::EmptyChunk;
    auto at = [&](std::size_t i) -> int { return i < s.size() ? static_cast<unsigned char>(s[i]) : -1; };
    std::size_t chunk_start = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '/') {
            if (i == chunk_start) return Rule::EmptyChunk;
            ++i;
            chunk_start = i;
        } else if (c == '*') {
            if (i != chunk_start) return Rule::StarInChunk;
            int next = at(i + 1);
            if (next == -1) break;
            if (next == '/') {
                i += 2;
                chunk_start = i;
                continue;
            }
            if (next != '*') return Rule::StarInChunk;
            int after = at(i + 2);
            if (after == -1) break;
            if (after != '/') return Rule::StarInChunk;
            if (at(i + 3) == '*') {
                // "**/" followed by a chunk starting with '*'.
                int n4 = at(i + 4);
                if (n4 == -1 || n4 == '/') return Rule::SingleStarAfterDoubleStar;
                int n5 = at(i + 5);
                if (n4 == '*' && (n5 == -1 || n5 == '/')) return Rule::DoubleStarAfterDoubleStar;
                return Rule::StarInChunk;
            }
            i += 3;
            chunk_start = i;
        } else if (c == '$') {
            if (at(i + 1) != '*') return Rule::UnboundDollar;
            int after = at(i + 2);
            if (after == '$') return Rule::DollarAfterDollar;
            if ((after == '/' || after == -1) && i == chunk_start) return Rule::LoneDollarStar;
            if (after == -1) break;
            i += 2;
        } else if (c == '#' || c == '?') {
            return Rule::SharpOrQMark;
        } else {
            ++i;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> keyexpr_error(std::string_view text) {
    if (auto r = check(text)) return text_of(*r, text);
    return std::nullopt;
}

namespace {

std::vector<std::string_view> chunks(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (true) {
        auto slash = s.find('/', pos);
        out.push_back(s.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return out;
}

using Chunks = std::vector<std::string_view>;

// Whether a[i..] and b[j..] meet, worked out from the ends backwards one row
// of `a` at a time: trying every way each "**" could stretch would take time
// exponential in the number of "**", which a key from the router sets.
bool chunks_intersect(const Chunks& a, const Chunks& b) {
    const std::size_t na = a.size();
    const std::size_t nb = b.size();
    std::vector<char> below(nb + 1, 0);  // row i + 1
    std::vector<char> row(nb + 1, 0);    // row i
    for (std::size_t i = na + 1; i-- > 0;) {
        for (std::size_t j = nb + 1; j-- > 0;) {
            bool meet = false;
            if (i == na && j == nb) {
                meet = true;
            } else if (i < na && a[i] == "**") {
                // "**" takes no chunk, or one more of the other side's.
                meet = below[j] || (j < nb && row[j + 1]);
            } else if (j < nb && b[j] == "**") {
                meet = row[j + 1] || (i < na && below[j]);
            } else if (i < na && j < nb) {
                meet = (a[i] == "*" || b[j] == "*" || a[i] == b[j]) && below[j + 1];
            }
            row[j] = meet;
        }
        std::swap(below, row);
    }
    return below[0];
}

}  // namespace

bool keyexpr_intersects(std::string_view a, std::string_view b) {
    if (a == b) return true;
    return chunks_intersect(chunks(a), chunks(b));
}

}  // namespace strell_core::transport::zenoh
