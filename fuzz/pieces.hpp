#pragma once
// Shared by the stream targets: the first byte of an input chooses how the
// rest is cut into the pieces a reader gets, so a seed is that byte and then
// the stream as it stands (a fixture file, unchanged).

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace strell_fuzz {

struct Input {
    std::uint8_t control = 0;
    std::string_view rest;
};

inline Input split_control(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return {};
    return {data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)};
}

// Calls `take` with consecutive pieces of `text`: sizes follow from `seed`'s
// low five bits (0: all at once, else up to that many bytes), varying piece
// by piece so that a line or an event is cut at every kind of place. The
// three high bits are left to the target.
template <class Take>
void for_each_piece(std::string_view text, std::uint8_t seed, Take&& take) {
    std::uint32_t state = seed * 2654435761u + 1;
    while (!text.empty()) {
        state = state * 1103515245u + 12345u;
        std::size_t n = (seed & 0x1f) == 0 ? text.size() : 1 + ((state >> 16) % (seed & 0x1f));
        if (n > text.size()) n = text.size();
        take(text.substr(0, n));
        text.remove_prefix(n);
    }
}

}  // namespace strell_fuzz
