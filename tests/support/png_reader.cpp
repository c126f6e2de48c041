/*
 * Turns the bytes of a PNG into plain rows of samples and measures the colours in them. read_png
 * walks the chunks, joins the IDAT data, inflates it in one go and undoes the row filters from
 * pixels already restored. ink_range works on that result alone.
 */
#include "tests/support/png_reader.hpp"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

namespace strell_test_support {

namespace {

// Goes through unsigned char because a plain char may be signed, and a byte from 0x80 up would
// then spread its sign over the higher bits.
std::uint32_t be32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t(u[0]) << 24) | (std::uint32_t(u[1]) << 16) | (std::uint32_t(u[2]) << 8) | u[3];
}

// Picks the neighbour nearest to a + b - c, ties going to a, then b: for 10, 20 and 5 the estimate
// is 25, so b, 20.
int paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

}  // namespace

std::optional<PngImage> read_png(std::string_view bytes) {
    constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
    if (!bytes.starts_with(kSignature)) return std::nullopt;
    PngImage img;
    std::string compressed;
    for (std::size_t at = 8; at + 12 <= bytes.size();) {
        const std::uint32_t len = be32(bytes.data() + at);
        const std::string_view type = bytes.substr(at + 4, 4);
        // The 12 bytes are length, type and checksum; past this check the whole chunk lies inside
        // the input.
        if (at + 12 + len > bytes.size()) return std::nullopt;
        const char* data = bytes.data() + at + 8;
        if (type == "IHDR" && len >= 13) {
            img.width = be32(data);
            img.height = be32(data + 4);
            img.bit_depth = static_cast<unsigned char>(data[8]);
            img.color_type = static_cast<unsigned char>(data[9]);
            if (data[12] != 0) return std::nullopt;  // interlaced
        } else if (type == "IDAT") {
            compressed.append(data, len);
        } else if (type == "IEND") {
            break;
        }
        at += 12 + len;
    }
    if (img.bit_depth != 8 || img.width == 0 || img.height == 0) return std::nullopt;
    const std::size_t stride = std::size_t(img.width) * img.channels();
    // Each row has one filter byte in front: 2 by 3 RGBA pixels make 3 * (8 + 1) = 27 bytes.
    std::vector<std::uint8_t> raw((stride + 1) * img.height);
    uLongf raw_len = raw.size();
    if (uncompress(raw.data(), &raw_len, reinterpret_cast<const Bytef*>(compressed.data()), compressed.size()) != Z_OK ||
        raw_len != raw.size())
        return std::nullopt;
    const int bpp = img.channels();
    img.pixels.resize(stride * img.height);
    for (std::size_t y = 0; y < img.height; ++y) {
        const std::uint8_t filter = raw[y * (stride + 1)];
        const std::uint8_t* in = &raw[y * (stride + 1) + 1];
        std::uint8_t* out = &img.pixels[y * stride];
        const std::uint8_t* up = y ? &img.pixels[(y - 1) * stride] : nullptr;
        for (std::size_t x = 0; x < stride; ++x) {
            // Neighbours outside the image count as 0.
            const int a = x >= std::size_t(bpp) ? out[x - bpp] : 0;
            const int b = up ? up[x] : 0;
            const int c = (up && x >= std::size_t(bpp)) ? up[x - bpp] : 0;
            int pred = 0;
            switch (filter) {
                case 0: pred = 0; break;
                case 1: pred = a; break;
                case 2: pred = b; break;
                case 3: pred = (a + b) / 2; break;
                case 4: pred = paeth(a, b, c); break;
                default: return std::nullopt;
            }
            // The sum wraps at 256, as the filters require: 250 + 10 gives 4.
            out[x] = static_cast<std::uint8_t>(in[x] + pred);
        }
    }
    return img;
}

InkRange ink_range(const PngImage& image) {
    InkRange out;
    // With no ink counted, min stays 255 and max 0, so min > max.
    if (image.channels() != 4) return out;
    for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
        if (image.pixels[i + 3] == 0) {
            ++out.transparent;
            continue;
        }
        for (int c = 0; c < 3; ++c) {
            out.min = std::min<int>(out.min, image.pixels[i + c]);
            out.max = std::max<int>(out.max, image.pixels[i + c]);
        }
    }
    return out;
}

}  // namespace strell_test_support
