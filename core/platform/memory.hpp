#pragma once
// The computer's memory as the operating system reports it, and the
// process's own heap.

#include <cstdint>

namespace strell_core::platform {

// Total physical memory in bytes; 0 when it can't be read.
std::uint64_t total_physical_memory();

// Gives the heap's free pages back to the system: after a burst of work the
// allocator keeps what it freed for the next, in every thread's arena.
// Takes a while on a large heap; for the blocking pool.
void return_free_heap();

}  // namespace strell_core::platform
