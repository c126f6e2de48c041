#pragma once
// Where the output of the agent's helper programs (the engines' servers)
// goes: appended by the system to a log file of its own in the logs folder,
// with one older generation kept, or nowhere while the data disk is nearly
// full.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/platform/process.hpp"

namespace strell_core::sidecar {

inline constexpr std::uint64_t kMinFreeForLogs = 524'288'000;
// A log larger than this is moved aside to "<name>.1" (replacing an older
// one) before the next start appends to it.
inline constexpr std::uint64_t kRotateLogBytes = 10'485'760;

// Points the command's output and error at `log` (appending) when the free
// space last measured on the data disk is at least kMinFreeForLogs, or was
// never measured; below that, warns and sends them to the null device, so the
// child's output floods neither the disk nor the agent's own streams. A log
// that can't be opened leaves the command's streams as they were: the child
// still starts. Never fails.
void log_sidecar_output(platform::Command& cmd, const std::filesystem::path& log,
                        std::optional<std::uint64_t> last_free_bytes);

// An engine build's shared libraries sit beside its programs: the folder goes
// first on the child's library path, ahead of any path the agent has.
void use_build_libraries(platform::Command& cmd, const std::filesystem::path& build_folder);

}  // namespace strell_core::sidecar
