#include <gtest/gtest.h>

#include "app/models/wait_lines.hpp"

namespace tarnwick::models {
namespace {

// On a narrow terminal the bar gives up its cells before the words of what
// is happening lose any, and goes once too few are left to tell anything.
TEST(InPlaceText, TheBarShortensBeforeTheWords) {
    const WaitState loading{"Qwen: loading", "loading into memory, about 25%", "Qwen (qwen) [p1]", 25u};
    const struct {
        unsigned columns;
        std::string shown;
    } cases[] = {
        {80, "[#####---------------] loading into memory, about 25% \u00b7 Qwen (qwen) [p1]"},
        {60, "[#####---------------] loading into memory, about 25% \u00b7 Qwe"},
        {40, "[#-----] loading into memory, about 25%"},
        {36, "loading into memory, about 25% \u00b7 Qw"},
        {20, "loading into memory"},
    };
    for (const auto& c : cases) EXPECT_EQ(in_place_text(loading, c.columns), c.shown) << c.columns;

    WaitState no_percent = loading;
    no_percent.percent.reset();
    EXPECT_EQ(in_place_text(no_percent, 40), "loading into memory, about 25% \u00b7 Qwen (");
}

}  // namespace
}  // namespace tarnwick::models
