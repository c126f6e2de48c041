/*
 * Reads and raises the soft limit on open files, the one the kernel enforces; a process may lift
 * it up to the hard limit without privileges.
 */
#include "core/platform/limits.hpp"

#include <sys/resource.h>

namespace strell_core::platform {

void raise_open_file_limit() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace strell_core::platform

namespace strell_core::platform {

std::optional<std::uint64_t> open_file_limit() noexcept {
    rlimit limit{};
    // An unlimited setting has no figure to return, so it gives none.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace strell_core::platform
