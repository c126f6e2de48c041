#include "core/daemon/context.hpp"

#include <sys/statvfs.h>

#include <atomic>

namespace strell_core::daemon {

namespace {

std::atomic<std::uint64_t> g_data_disk_free{kFreeBytesUnknown};

}  // namespace

std::uint64_t last_data_disk_free() noexcept { return g_data_disk_free.load(std::memory_order_relaxed); }

std::optional<std::uint64_t> data_disk_free_bytes(const std::filesystem::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

void store_data_disk_free(std::optional<std::uint64_t> bytes) noexcept {
    g_data_disk_free.store(bytes.value_or(kFreeBytesUnknown), std::memory_order_relaxed);
}

}  // namespace strell_core::daemon
