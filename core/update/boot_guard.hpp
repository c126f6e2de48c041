#pragma once
// What an update does to the device's own program files, around its record:
// the swap of the staged program into place as the last step of an orderly
// shutdown; the boot guard at every start, which counts the starts of the new
// version and, at the fourth unconfirmed one, puts the previous program back
// and restarts; and the confirmation about half a minute into a healthy run,
// which ends the trial. Logs under strell_core::update.
//
//   agent start:  confirm_or_roll_back_update(root, version, restart)
//   main loop:    confirm_update_healthy(root, version) on its sixth 5 s tick
//   shutdown:     swap_in_staged_binary(root), then the restart

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/error.hpp"

namespace strell_core::update {

// The start at which an unconfirmed version is rolled back.
inline constexpr std::uint32_t kRollBackAtStart = 4;

// Ends this process so that the installed program starts again; returns only
// when it could not, with that error. (A test's stand-in may return success.)
using RestartAgent = std::function<Result<void>(const std::filesystem::path& root)>;
// first_run::restart_agent.
RestartAgent restart_installed_program();

// `<root>/tarnwick-staged` in place of `<root>/tarnwick`, which is kept as
// `previous/tarnwick`. On failure the installed program is as it was.
Result<void> swap_in_staged_binary(const std::filesystem::path& root);
// `previous/tarnwick` back in place of `<root>/tarnwick`, which is kept as
// `tarnwick-staged`. On failure the installed program is as it was.
Result<void> restore_previous_binary(const std::filesystem::path& root);

// The boot guard, for a program of version `own_version`:
// - no record, or a rolled-back one: nothing;
// - a pending record for another version (staged but never swapped in, or
//   the swap failed): the record, the staged program and the update package
//   are deleted;
// - a pending record for this version: one more start counted; at the
//   fourth, when the previous program is there, the record is marked rolled
//   back, the previous program restored and `restart` called. Without a
//   previous program the count goes on and so does this version.
// Errors of writing the record, of the restore and of the restart come back;
// a failed restore leaves the record pending with its count, so the next
// start tries again.
Result<void> confirm_or_roll_back_update(const std::filesystem::path& root, std::string_view own_version,
                                         const RestartAgent& restart);

// Ends the trial of this version: a pending record for `own_version` is
// dropped with the previous program ("update confirmed healthy"). Anything
// else is left alone; failures are ignored.
void confirm_update_healthy(const std::filesystem::path& root, std::string_view own_version);

}  // namespace strell_core::update
