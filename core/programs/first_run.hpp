#pragma once
// The installed copy: the agent always runs from one program file,
// `<root>/tarnwick`. The first-run install copies the running program there
// and sets up what starts it; a restart after an update or a rollback starts
// that file again. Logs under strell_core::first_run.

#include <chrono>
#include <filesystem>

#include "core/base/error.hpp"
#include "core/files/fsutil.hpp"
#include "core/platform/command_path.hpp"

namespace strell_core::first_run {

struct InstallSettings {
    // Copies tried in all, and the wait after each failed one: about ten
    // seconds for a program that still holds the file to let go.
    int copy_attempts = 21;
    std::chrono::milliseconds retry_wait{500};
};

// Makes the data folders and puts a copy of `source` (the running program's
// own file) at `<root>/tarnwick` in place of any file there, even a running
// one. When the copy keeps failing: "could not replace {} ({}); is Tarnwick
// Strell still running? Quit it and try again". Blocks for as long as the
// retries take.
Result<void> copy_program_into_root(const std::filesystem::path& source, const std::filesystem::path& root,
                                    const InstallSettings& settings = {});

// The folders outside the root that the start-at-login entry and the
// command's link go in, as a note of those of them that don't exist yet: a
// caller that makes either notes them as it goes (fsutil::MadeFolders).
fsutil::MadeFolders presence_folders(const std::filesystem::path& root);

// Writes the start-at-login entry for the root's copy and starts the agent
// from it, then links the `tarnwick` command to that copy, the folders made
// on the way noted. The entry's error (no link is made then), else what the
// link's step has to say.
Result<std::optional<platform::PathNote>> install_presence(const std::filesystem::path& root);

// copy_program_into_root, then writes the start-at-login entry and starts
// the agent from it, and last links the `tarnwick` command (its outcome is
// dropped). A failed copy changes nothing else. When the entry can't be
// written, its error; the copy stays and no command link is made.
Result<void> install_program_copy(const std::filesystem::path& source, const std::filesystem::path& root,
                                  const InstallSettings& settings = {});

// Ends this process so that the installed program runs again: under the
// supervisor, with the exit code of a new version, which the supervisor
// answers by starting it; otherwise (a supervised child whose supervisor has
// gone included) after starting `<root>/tarnwick run` itself (environment,
// without the supervised mark, and standard streams as this process has
// them), with exit code 0. The log is flushed first and nothing else runs: no
// static destructors while other threads still work. Returns only when the
// program can't be started, with that error.
[[nodiscard]] CoreError restart_agent(const std::filesystem::path& root);

}  // namespace strell_core::first_run
