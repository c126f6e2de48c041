#pragma once
// Putting a staged program in place of the installed one, and the previous
// one back. Before a name is renamed over, the program it names is kept under
// its second name (a hard link; a flushed copy where the file system has no
// links), and the incoming file then takes the installed path in one rename,
// which replaces the file even while it runs. So the installed path holds a
// whole program at every step, and a failure leaves the one it held.

#include <filesystem>

#include "core/base/error.hpp"

namespace strell_core::platform {

struct ProgramFiles {
    // The program the login entry and the supervisor start.
    std::filesystem::path installed;
    // The new version before a swap; the failed one after a restore.
    std::filesystem::path staged;
    // The program a swap replaced, kept for a restore.
    std::filesystem::path previous;
};

// Makes previous's folder (a failure there ends the swap before anything
// else), drops an older previous file, keeps the installed program as
// previous, and renames the staged file (made 0755 and flushed) over the
// installed one. On failure the installed program is untouched and no
// previous file of this swap is left.
[[nodiscard]] Result<void> swap_in_staged_program(const ProgramFiles& files);

// Drops a staged file, keeps the installed program as staged, and renames
// previous over the installed one. On failure the installed program is
// untouched and no staged file of this restore is left.
[[nodiscard]] Result<void> restore_previous_program(const ProgramFiles& files);

}  // namespace strell_core::platform
