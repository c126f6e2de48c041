/*
 * Checks how x_display_place turns a DISPLAY value into a Unix socket path or a TCP host and port,
 * or refuses it.
 */
#include <gtest/gtest.h>

#include "core/platform/display.hpp"

namespace strell_core::platform {
namespace {

TEST(XDisplayPlace, ReadsWhereTheServerListens) {
    using P = std::optional<XDisplayPlace>;
    const struct {
        const char* display;
        // The port is 6000 plus the display number, so "localhost:10.0" gives 6010; the screen
        // after the dot is dropped.
        P place;
    } cases[] = {
        {":0", XDisplayPlace{"/tmp/.X11-unix/X0", "", 0}},
        {":1.0", XDisplayPlace{"/tmp/.X11-unix/X1", "", 0}},
        {"unix:2", XDisplayPlace{"/tmp/.X11-unix/X2", "", 0}},
        {"localhost:10.0", XDisplayPlace{"", "localhost", 6010}},
        {"tcp/box.test:3", XDisplayPlace{"", "box.test", 6003}},
        {"[::1]:4", XDisplayPlace{"", "::1", 6004}},
        {"", std::nullopt},
        {"host", std::nullopt},
        {":x", std::nullopt},
        {":", std::nullopt},
        {":123456", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(x_display_place(c.display), c.place) << c.display;
}

}  // namespace
}  // namespace strell_core::platform
