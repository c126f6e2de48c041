#pragma once
// Where what a parse builds is counted as it is made (a request's share of a
// memory budget). Kept apart from the parser so that its holders need no
// JSON library.

#include <cstddef>

namespace strell_core::json {

class RoomKeeper {
public:
    // False when there is no room for `bytes` more.
    virtual bool take(std::size_t bytes) noexcept = 0;

protected:
    ~RoomKeeper() = default;
};

}  // namespace strell_core::json
