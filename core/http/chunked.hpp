#pragma once
// Chunked transfer coding as it goes out: each chunk is its size in lowercase
// hex on a line of its own, its bytes and a line end; the last chunk is a
// zero size with no trailer. Written by the client's streamed request bodies
// and the gateway's streamed replies.

#include <charconv>
#include <cstddef>
#include <string_view>

namespace strell_core::http {

inline constexpr std::string_view kChunkEnd = "\r\n";
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// Room for a chunk's size line: sixteen hex digits and the line end.
using ChunkSizeRoom = char[18];

// The size line of a chunk of `size` bytes, written into `room`.
inline std::string_view chunk_size_line(ChunkSizeRoom& room, std::size_t size) {
    char* end = std::to_chars(room, room + 16, size, 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    return {room, static_cast<std::size_t>(end - room)};
}

}  // namespace strell_core::http
