// How much of a state line fits a terminal's width: columns as a terminal
// draws them, not bytes or characters.

#include <gtest/gtest.h>

#include "app/models/wait_lines.hpp"

namespace {

using tarnwick::models::clip_to_columns;

TEST(ClipToColumns, CountsTheColumnsATerminalDrawsEachCharacterIn) {
    const struct {
        std::string text;
        std::size_t columns;
        std::string shown;
    } cases[] = {
        {"Qwen [p1]: installed", 4, "Qwen"},
        {"Qwen", 4, "Qwen"},
        {"Café au lait", 4, "Café"},
        // Two columns each: a third wouldn't fit in five.
        {"通义千问 [p1]", 5, "通义"},
        {"通义千问 [p1]", 6, "通义千"},
        {"🦙 llama", 3, "🦙 "},
        // A combining accent stays with its letter and takes no column.
        {"Cafe\u0301 au lait", 4, "Cafe\u0301"},
        {"", 3, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(clip_to_columns(c.text, c.columns), c.shown) << c.text << " in " << c.columns;
}

}  // namespace
