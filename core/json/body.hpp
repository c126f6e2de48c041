#pragma once
// A request body parsed into a tree whose room is bounded by the body's own
// size. What a body builds depends on its shape, not only its bytes: every
// value takes 16 bytes or more, and `[1,1,…]` spends 2 bytes of text on each,
// so a body of tiny values would build many times its size. The tree's
// arena and the parser's working stack therefore each have a ceiling, a few
// times the text; a body that would build past it is refused instead. Text,
// tool calls and tool results build about their own size and pass.
//
//   auto parsed = json::parse_body(text, &room);
//   if (!parsed && parsed.error() == json::BodyParseError::TooLarge) ... refuse (413)
//
// The tree's members live in one arena, shared by every copy made of them
// and freed with the last, in large blocks that go back to the system.

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/result.hpp"
#include "core/json/room.hpp"

namespace strell_core::json {

enum class BodyParseError : std::uint8_t {
    NotJson,   // not one JSON value (nesting past kMaxDepth included)
    TooLarge,  // its values would build past the ceilings for its size
    NoRoom,    // the room keeper had no more room for it
};

// The ceilings for a body of `text_bytes`: the tree's blocks and the
// parser's stack, in bytes.
struct BodyCeilings {
    std::size_t tree = 0;
    std::size_t stack = 0;
};
BodyCeilings body_ceilings(std::size_t text_bytes) noexcept;

// The body as a value, with the gateway's parse options (kBodyParseOptions);
// the tree's blocks are counted with `room` when one is given.
Expected<boost::json::value, BodyParseError> parse_body(std::string_view text, RoomKeeper* room = nullptr);

}  // namespace strell_core::json
