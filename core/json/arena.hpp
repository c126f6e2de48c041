#pragma once
// A JSON arena that brings its first room with it: the values parsed into it
// take no heap memory until they outgrow the room, then a few blocks, all let
// go together with the arena. On the stack for values that end with the
// scope, or made shared (boost::json::make_shared_resource) for a tree that
// is handed on.
//
//   json::RoomArena<2048> room;
//   boost::json::value v = boost::json::parse(text, ec, &room);

#include <boost/json/memory_resource.hpp>
#include <boost/json/monotonic_resource.hpp>

#include <cstddef>
#include <type_traits>

namespace strell_core::json {

template <std::size_t Room>
class RoomArena final : public boost::json::memory_resource {
public:
    RoomArena() : rest_(room_, sizeof room_) {}
    RoomArena(const RoomArena&) = delete;
    RoomArena& operator=(const RoomArena&) = delete;

private:
    void* do_allocate(std::size_t n, std::size_t align) override { return rest_.allocate(n, align); }
    void do_deallocate(void*, std::size_t, std::size_t) override {}
    bool do_is_equal(const boost::json::memory_resource& other) const noexcept override { return this == &other; }

    alignas(std::max_align_t) unsigned char room_[Room];
    boost::json::monotonic_resource rest_;
};

}  // namespace strell_core::json

// Its values are let go all at once with it, as a monotonic resource's are.
template <std::size_t Room>
struct boost::json::is_deallocate_trivial<strell_core::json::RoomArena<Room>> : std::true_type {};
