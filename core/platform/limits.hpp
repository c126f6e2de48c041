#pragma once
// Process resource limits.

namespace strell_core::platform {

// Raises the soft limit on open files to the hard limit: the gateway alone
// may hold 512 + 64 connections plus their upstream sockets, past the usual
// default of 1024. Failures leave the limit as it was.
void raise_open_file_limit() noexcept;

}  // namespace strell_core::platform
