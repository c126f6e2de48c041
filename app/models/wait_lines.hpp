#pragma once
// The changing state line of a wait, in a terminal user's habits. On a
// terminal one line is redrawn in place (carriage return, erase to the end
// of the line) with what is happening first, behind a bar while there is a
// percentage, and then what it happens to, clipped to the terminal's width
// so that it never wraps; when the wait ends, its last state is written
// once more as the full line, with a line feed. Anywhere else (a pipe, a
// file, TERM=dumb) each full line that differs from the one before is
// printed on its own.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/console/console.hpp"

namespace tarnwick::models {

// As much of UTF-8 text as fits in `columns` terminal columns, cut between
// characters: a wide (East Asian, emoji) character takes two, a combining
// mark none, so it stays with the character it marks.
std::string clip_to_columns(std::string_view text, std::size_t columns);

// One state of a wait.
struct WaitState {
    std::string line;      // the whole line, as a listing shows it
    std::string headline;  // what is happening now: "loading into memory, about 27%"
    std::string subject;   // what it happens to: "Qwen 3 (qwen3, 4.9 GB) [p1]"
    std::optional<unsigned> percent;
};

// The state as one line redrawn in place on a terminal `columns` wide, kept
// one column short of it: the bar (while there is a percentage), what is
// happening, then what it happens to, cut to the width. Where they don't
// all fit, the bar gives up cells first, down to a few, then goes, so that
// what is happening keeps its words.
std::string in_place_text(const WaitState& state, unsigned columns);

class WaitLines {
public:
    explicit WaitLines(console::Console console) : console_(console) {}
    // Leaves a line drawn in place with its line feed.
    ~WaitLines() { finish(); }
    WaitLines(const WaitLines&) = delete;
    WaitLines& operator=(const WaitLines&) = delete;

    // The state now; nothing happens when it is the last one shown.
    void show(const WaitState& state);
    // The wait's closing line, written whole even when it repeats the last.
    void last(const std::string& line);
    // Ends a line drawn in place with the full line of its state and a line
    // feed, so that what follows starts on a line of its own.
    void finish();

private:
    void redraw(std::string_view text);

    console::Console console_;
    std::optional<WaitState> shown_;
    bool in_place_ = false;
};

}  // namespace tarnwick::models
