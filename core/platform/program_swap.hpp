#pragma once
// Moving the device's program files: the staged program onto its trial
// beside the installed one, a tried program into the installed one's place
// or aside again, and (for the layout where the installed path held the
// program on trial) the previous one back. Every move is one rename, which
// replaces a file even while it runs, flushed with its folder; where a name
// is renamed over and its program must stay, it is first kept under its
// second name (a hard link; a flushed copy where the file system has no
// links). So the installed path holds a whole program at every step, and a
// failure leaves the one it held.

#include <filesystem>

#include "core/base/error.hpp"

namespace strell_core::platform {

struct ProgramFiles {
    // The program the login entry and the supervisor start: always one that
    // has confirmed itself.
    std::filesystem::path installed;
    // The new version before its trial; the failed one after a rollback.
    std::filesystem::path staged;
    // The program an earlier version's update replaced, kept for a restore.
    std::filesystem::path previous;
    // The new version while it is on trial.
    std::filesystem::path trial;
};

// The staged file (made 0755 and flushed) becomes the trial's program. On
// failure nothing has moved.
[[nodiscard]] Result<void> put_staged_on_trial(const ProgramFiles& files);

// The trial's program, confirmed, takes the installed program's place.
[[nodiscard]] Result<void> install_trial_program(const ProgramFiles& files);

// The trial's program goes aside as the staged file (an older staged file is
// dropped first). The installed program is not touched.
[[nodiscard]] Result<void> take_trial_program_off(const ProgramFiles& files);

// Drops a staged file, keeps the installed program as staged, and renames
// previous over the installed one. On failure the installed program is
// untouched and no staged file of this restore is left.
[[nodiscard]] Result<void> restore_previous_program(const ProgramFiles& files);

}  // namespace strell_core::platform
