#pragma once
// Room kept by each thread for the next request: the shelves the frames of
// a forwarded request's coroutines come from (recycled_frames.hpp), and the
// objects a request makes and lets go of on its loop. Rooms are kept by size
// in steps of 256 bytes up to 8 KiB, at most 32 of a size and 256 KiB a
// thread; larger ones come from the heap and go back to it. Under
// AddressSanitizer every room comes from the heap, so that a use after the
// end is still reported.

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define STRELL_FRAMES_FROM_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STRELL_FRAMES_FROM_HEAP 1
#endif
#endif

namespace strell_core::runtime {

// Room for `size` bytes, from the calling thread's shelf when it holds one
// of that size; and the room back, onto the shelf of the thread that frees
// it while that has space.
void* take_frame_room(std::size_t size);
void give_frame_room(void* room, std::size_t size) noexcept;

// Objects of a class that a request makes and lets go of on its loop (a
// relay and its layers) take their room from the same shelves, by deriving
// from RecycledRoom<TheClass>; deleting one through a base whose destructor
// is virtual gives the room back by the object's own size.
template <class T>
struct RecycledRoom {
    static void* operator new(std::size_t size) {
        static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "the shelves' rooms keep the default alignment");
        return take_frame_room(size);
    }
    static void operator delete(void* room, std::size_t size) noexcept { give_frame_room(room, size); }
};

// The same for what std::allocate_shared makes (an object and its count).
template <class T>
struct RecycledAllocator {
    using value_type = T;
    RecycledAllocator() = default;
    template <class U>
    RecycledAllocator(const RecycledAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "the shelves' rooms keep the default alignment");
        return static_cast<T*>(take_frame_room(n * sizeof(T)));
    }
    void deallocate(T* room, std::size_t n) noexcept { give_frame_room(room, n * sizeof(T)); }
    friend bool operator==(const RecycledAllocator&, const RecycledAllocator&) noexcept { return true; }
};

}  // namespace strell_core::runtime
