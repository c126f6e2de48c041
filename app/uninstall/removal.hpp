#pragma once
// The removal mark and the removal that outlives this process.
//
// The mark beside a folder (main::removal_mark_path) says that the folder is
// being removed and by which process: {"pid":N,"started":S}, compact, with
// the process's start time as the process table gives it, or null when the
// table doesn't know the process. A desktop start that finds a living
// remover there waits rather than start in a folder that is going away.
//
// A scheduled removal hands the folder to a helper process that waits until
// this process has ended, then deletes the folder and, once it is gone, the
// mark; the mark then names the helper, so that it reads as a living remover
// for as long as the helper works. Deleting the mark calls the removal off.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>

#include "core/platform/folder_removal.hpp"

namespace tarnwick::uninstall {

// The mark of `folder`: `<its parent>/<its name>.removing`, outside it.
std::filesystem::path removal_mark_path(const std::filesystem::path& folder);

// Writes the mark of `folder` naming process `pid` (this process when none),
// replacing an earlier one, in one write that creates no folders. A failure
// is "warning: could not note the removal of {folder} ({error})" on `err`;
// true when the mark was written.
bool write_removal_mark(const std::filesystem::path& folder, std::ostream& err,
                        std::optional<std::uint32_t> pid = std::nullopt);

struct SelfRemovalSettings {
    // The process whose end the removal waits for; this one when none.
    std::optional<std::uint32_t> after;
    strell_core::platform::FolderRemovalSettings helper;
};

// Writes the mark, then starts the helper and lets it go. A helper that
// can't be started is "warning: could not schedule removal of {folder}
// ({error})" on `err`, and the mark stays. Never waits for the helper.
void schedule_self_removal(const std::filesystem::path& folder, std::ostream& err,
                           const SelfRemovalSettings& settings = {});

}  // namespace tarnwick::uninstall
