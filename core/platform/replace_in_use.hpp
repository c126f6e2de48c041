#pragma once
// Putting new content in place of a program file that may be running: the
// installed program and its copies. The content goes to a side file
// `<target>.<process id>-<n>.new` (n counts the calls of this process from
// 0), which gets the target's mode (0755 for a new target) and the given
// last-write time, is flushed and then renamed over the target. A running
// program keeps the file it started from, and the target's path always holds
// either the old content or the new.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace strell_core::platform {

// The side file's content: the bytes given, or a copy of another file.
[[nodiscard]] std::error_code replace_file_in_use(const std::filesystem::path& target, std::string_view bytes,
                                                  std::chrono::system_clock::time_point modified);
[[nodiscard]] std::error_code replace_file_in_use_from(const std::filesystem::path& target,
                                                       const std::filesystem::path& source,
                                                       std::chrono::system_clock::time_point modified);
// A copy of `source` that keeps its last-write time, as a file copy does.
[[nodiscard]] std::error_code copy_file_in_use(const std::filesystem::path& target,
                                               const std::filesystem::path& source);

// The n the next call will use.
std::uint32_t next_replace_number();

}  // namespace strell_core::platform
