#pragma once
// Reads an 8-bit PNG into its pixels, enough for the tests to look at the
// images the program carries: the header's facts and the rows unfiltered.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace strell_test_support {

struct PngImage {
    std::uint32_t width = 0, height = 0;
    int bit_depth = 0;
    int color_type = 0;  // 6: RGBA
    std::vector<std::uint8_t> pixels;  // rows of width * channels bytes, unfiltered
    int channels() const { return color_type == 6 ? 4 : color_type == 2 ? 3 : color_type == 4 ? 2 : 1; }
};

// None when the bytes are no PNG this reader knows (8-bit, not interlaced).
std::optional<PngImage> read_png(std::string_view bytes);

// Of an RGBA image: how many pixels are see-through, and the smallest and
// largest colour value among the others.
struct InkRange {
    std::size_t transparent = 0;
    int min = 255, max = 0;
};
InkRange ink_range(const PngImage& image);

}  // namespace strell_test_support
