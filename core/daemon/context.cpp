/*
 * Keeps the latest free-space figure in one atomic, so threads share it without a lock.
 */
#include "core/daemon/context.hpp"

#include <atomic>

namespace strell_core::daemon {

namespace {

std::atomic<std::uint64_t> g_data_disk_free{kFreeBytesUnknown};

}  // namespace

std::uint64_t last_data_disk_free() noexcept { return g_data_disk_free.load(std::memory_order_relaxed); }

void store_data_disk_free(std::optional<std::uint64_t> bytes) noexcept {
    // No reading overwrites the earlier figure with kFreeBytesUnknown.
    g_data_disk_free.store(bytes.value_or(kFreeBytesUnknown), std::memory_order_relaxed);
}

}  // namespace strell_core::daemon
