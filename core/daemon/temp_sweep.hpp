#pragma once
// Temporary files of whole-file writes that a killed run left behind in the
// data root. Each one's name carries the process that wrote it; the start
// removes those whose writer no longer runs and leaves alone the writes of
// processes that still do (a command of the program writing meanwhile).

#include <cstddef>
#include <filesystem>

namespace strell_core::daemon {

// Blocking: run it on the pool. Returns how many were removed.
std::size_t remove_stale_temp_files(const std::filesystem::path& root);

}  // namespace strell_core::daemon
