#include "core/platform/memory.hpp"

#include <malloc.h>
#include <unistd.h>

namespace strell_core::platform {

std::uint64_t total_physical_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

void return_free_heap() { ::malloc_trim(0); }

void return_large_blocks_to_the_system() noexcept {
    // Fixed, the threshold no longer moves; a mebibyte costs a mapping per
    // block only where the work on the block is far more.
    (void)::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
}

}  // namespace strell_core::platform
