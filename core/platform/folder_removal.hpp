#pragma once
// Removing a folder from outside this process: a helper process, started
// detached, waits until a given process has ended and then deletes the
// folder, and afterwards the mark beside it that says the removal is still
// wanted. Deleting the mark first calls the removal off. The helper reads
// both paths only from its environment, so no character of a path is ever
// read as script text.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "core/base/result.hpp"

namespace strell_core::platform {

struct FolderRemovalSettings {
    // The shell that runs the helper.
    std::filesystem::path shell = "/bin/sh";
    // The longest wait for the process to end, and how often it looks.
    std::chrono::milliseconds wait_limit{600'000};
    std::chrono::milliseconds wait_poll{250};
    // Deletions tried at most, and the pause after each.
    int attempts = 20;
    std::chrono::milliseconds pause{500};
};

// The variables that hand the folder and the mark to the helper.
inline constexpr const char* kRemoveDirEnv = "TARNWICK_REMOVE_DIR";
inline constexpr const char* kRemoveMarkEnv = "TARNWICK_REMOVE_MARK";

// Starts the helper for `folder` and `mark` (both made absolute), waiting on
// process `pid` (the same process, not a later one that reuses its id), with
// its standard streams on the null device and the temporary folder as its
// working folder, and lets it go. Its process id, or why it couldn't start.
Expected<std::uint32_t, std::error_code> start_folder_removal(const std::filesystem::path& folder,
                                                              const std::filesystem::path& mark, std::uint32_t pid,
                                                              const FolderRemovalSettings& settings = {});

}  // namespace strell_core::platform
