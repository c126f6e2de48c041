#pragma once
// The computer's memory as the operating system reports it.

#include <cstdint>

namespace strell_core::platform {

// Total physical memory in bytes; 0 when it can't be read.
std::uint64_t total_physical_memory();

}  // namespace strell_core::platform
