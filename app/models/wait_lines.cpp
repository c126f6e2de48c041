#include "app/models/wait_lines.hpp"

#include <algorithm>
#include <ostream>
#include <span>

#include "core/base/text.hpp"

namespace tarnwick::models {

namespace {

constexpr std::string_view kRedraw = "\r\x1b[K";
constexpr std::size_t kBarCells = 20;
// Fewer cells than this tell nothing: the bar goes instead.
constexpr std::size_t kFewestBarCells = 5;
// "[" and "] " around the cells.
constexpr std::size_t kBarFrame = 3;

struct CodeRange {
    char32_t first, last;
};

// Marks drawn onto the character before them, and invisible format
// characters: no column of their own.
constexpr CodeRange kNoColumn[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x1160, 0x11FF}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x202A, 0x202E},
    {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF},
    {0xE0100, 0xE01EF},
};
// East Asian wide and full-width characters and the emoji blocks: two
// columns each.
constexpr CodeRange kTwoColumns[] = {
    {0x1100, 0x115F}, {0x2329, 0x232A}, {0x2E80, 0x303E}, {0x3041, 0x33FF}, {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF}, {0xA000, 0xA4CF}, {0xA960, 0xA97F}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},
    {0xFE10, 0xFE19}, {0xFE30, 0xFE6F}, {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F},
    {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

bool within(std::span<const CodeRange> ranges, char32_t c) {
    return std::any_of(ranges.begin(), ranges.end(), [c](const CodeRange& r) { return c >= r.first && c <= r.last; });
}

std::size_t columns_of(char32_t c) {
    if (within(kNoColumn, c)) return 0;
    return within(kTwoColumns, c) ? 2 : 1;
}

std::string bar_of(unsigned percent, std::size_t cells) {
    const std::size_t filled = std::min<std::size_t>(percent, 100) * cells / 100;
    std::string bar = "[";
    bar.append(filled, '#');
    bar.append(cells - filled, '-');
    bar += "] ";
    return bar;
}

std::size_t columns_in(std::string_view text) {
    std::size_t used = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        used += columns_of(strell_core::text::decode_utf8_at(text, i, &length));
        i += length;
    }
    return used;
}

}  // namespace

std::string clip_to_columns(std::string_view text, std::size_t columns) {
    std::size_t used = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        const std::size_t width = columns_of(strell_core::text::decode_utf8_at(text, i, &length));
        if (used + width > columns) return std::string(text.substr(0, i));
        used += width;
        i += length;
    }
    return std::string(text);
}

std::string in_place_text(const WaitState& state, unsigned columns) {
    // One column short of the width: a character in the last column makes
    // some terminals wrap at once.
    const std::size_t room = columns > 1 ? columns - 1 : 1;
    // Escaped before it is measured and cut, as the escapes take room too.
    const std::string headline = sc::text::visible_text(state.headline);
    std::string text;
    if (state.percent) {
        const std::size_t words = columns_in(headline);
        const std::size_t cells = words + kBarFrame < room ? std::min(kBarCells, room - words - kBarFrame) : 0;
        if (cells >= kFewestBarCells) text = bar_of(*state.percent, cells);
    }
    text += headline;
    if (!state.subject.empty()) text += " \u00b7 " + sc::text::visible_text(state.subject);
    return clip_to_columns(text, room);
}

void WaitLines::redraw(std::string_view text) {
    console::put_control(console_.out, kRedraw);
    console_.out << text;
}

void WaitLines::show(const WaitState& state) {
    const auto width = console::out_terminal_width(console_);
    const bool same_line = shown_ && shown_->line == state.line;
    if (!width) {
        if (!same_line) console_.out << state.line << '\n';
        shown_ = state;
        return;
    }
    if (same_line && (!in_place_ || shown_->percent == state.percent)) return;
    redraw(in_place_text(state, *width));
    console_.out << std::flush;
    shown_ = state;
    in_place_ = true;
}

void WaitLines::last(const std::string& line) {
    // Whole, even when it wraps: this line stays on the screen.
    if (console::out_terminal_width(console_)) redraw(line);
    else console_.out << line;
    console_.out << '\n';
    shown_ = WaitState{line, line, {}, std::nullopt};
    in_place_ = false;
}

void WaitLines::finish() {
    if (!in_place_ || !shown_) return;
    last(shown_->line);
}

}  // namespace tarnwick::models
