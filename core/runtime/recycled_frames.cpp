#include "core/runtime/recycled_room.hpp"

#include <array>
#include <cstdint>
#include <new>

namespace strell_core::runtime {

namespace {

// Frames are kept by size in steps of 256 bytes, up to 8 KiB; a thread keeps
// at most 32 of one size and 256 KiB in all, enough for the requests one
// loop has in flight at once (16 each on four loops at 64 connections).
constexpr std::size_t kStep = 256;
constexpr std::size_t kSizes = 32;
constexpr std::size_t kPerSize = 32;
constexpr std::size_t kMostKept = 256 * 1024;

// Set once the thread's shelves are gone (the thread is ending): frames
// freed after that go straight back to the heap.
thread_local bool t_closed = false;

struct Shelves {
    std::array<std::array<void*, kPerSize>, kSizes> rooms{};
    std::array<std::uint8_t, kSizes> held{};
    std::size_t kept = 0;

    ~Shelves() {
        t_closed = true;
        for (std::size_t i = 0; i < kSizes; ++i)
            for (std::size_t j = 0; j < held[i]; ++j) ::operator delete(rooms[i][j]);
    }
};

thread_local Shelves t_shelves;

// The shelf of a frame of `size` bytes (whose rooms are (shelf + 1) * kStep
// bytes), or kSizes for one too large to keep.
std::size_t shelf_of(std::size_t size) noexcept {
    const std::size_t shelf = (size + kStep - 1) / kStep - 1;
    return shelf < kSizes ? shelf : kSizes;
}

#if defined(STRELL_FRAMES_FROM_HEAP)
constexpr bool kKeepFrames = false;
#else
constexpr bool kKeepFrames = true;
#endif

}  // namespace

void* take_frame_room(std::size_t size) {
    const std::size_t shelf = shelf_of(size);
    if (!kKeepFrames || shelf == kSizes) return ::operator new(size);
    if (!t_closed) {
        Shelves& s = t_shelves;
        if (std::uint8_t& n = s.held[shelf]; n > 0) {
            s.kept -= (shelf + 1) * kStep;
            return s.rooms[shelf][--n];
        }
    }
    // Room of the shelf's size, so that any frame of that size may take it
    // once it is kept.
    return ::operator new((shelf + 1) * kStep);
}

void give_frame_room(void* room, std::size_t size) noexcept {
    const std::size_t shelf = shelf_of(size);
    if (kKeepFrames && shelf != kSizes && !t_closed) {
        Shelves& s = t_shelves;
        const std::size_t bytes = (shelf + 1) * kStep;
        if (std::uint8_t& n = s.held[shelf]; n < kPerSize && s.kept + bytes <= kMostKept) {
            s.rooms[shelf][n++] = room;
            s.kept += bytes;
            return;
        }
    }
    ::operator delete(room);
}

}  // namespace strell_core::runtime
