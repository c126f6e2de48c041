#pragma once
// Process resource limits.

#include <cstdint>
#include <optional>

namespace strell_core::platform {

// Raises the soft limit on open files to the hard limit: the gateway alone
// may hold 512 + 64 connections plus their upstream sockets, past the usual
// default of 1024. Failures leave the limit as it was.
void raise_open_file_limit() noexcept;

// The number of files the process may have open (its soft limit); none
// when the system doesn't say.
std::optional<std::uint64_t> open_file_limit() noexcept;

}  // namespace strell_core::platform
