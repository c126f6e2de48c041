#pragma once
// The computer's memory as the operating system reports it, and the
// process's own heap and how its large blocks go back to the system.

#include <cstdint>

namespace strell_core::platform {

// Total physical memory in bytes; 0 when it can't be read.
std::uint64_t total_physical_memory();

// Gives the heap's free pages back to the system: after a burst of work the
// allocator keeps what it freed for the next, in every thread's arena.
// Takes a while on a large heap; for the blocking pool.
void return_free_heap();

// Large blocks (a request body, what is built from it) come straight from
// the system and go back to it when freed. Left to itself the allocator
// raises the size it does that from with each large block freed, up to
// 32 MiB, and keeps what stays below it: a run of large requests then left
// the process holding a few times the body limit for good.
void return_large_blocks_to_the_system() noexcept;

}  // namespace strell_core::platform
