#pragma once
// The changing state line of a wait, in a terminal user's habits. On a
// terminal one line is redrawn in place (carriage return, erase to the end
// of the line), clipped to the terminal's width so that it never wraps, with
// a bar in front while the state has a percentage; when the wait ends, its
// last line is written once more with a line feed. Anywhere else (a pipe, a
// file, TERM=dumb) each line that differs from the one before is printed on
// its own.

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

class WaitLines {
public:
    explicit WaitLines(console::Console console) : console_(console) {}
    // Leaves a line drawn in place with its line feed.
    ~WaitLines() { finish(); }
    WaitLines(const WaitLines&) = delete;
    WaitLines& operator=(const WaitLines&) = delete;

    // The state now; nothing happens when it is the last one shown.
    void show(const std::string& line, std::optional<unsigned> percent);
    // The wait's closing line, written whole even when it repeats the last.
    void last(const std::string& line);
    // Ends a line drawn in place with its text and a line feed, so that what
    // follows starts on a line of its own.
    void finish();

private:
    void draw(const std::string& text, unsigned width);

    console::Console console_;
    std::string shown_;
    std::optional<unsigned> percent_;
    bool in_place_ = false;
};

}  // namespace tarnwick::models
