#pragma once
// What an update does to the device's own program files, around its record:
// the swap of the staged program into place as the last step of an orderly
// shutdown; the boot guard at every start, which counts the starts of the new
// version and, at the fourth that followed no orderly stop, puts the previous
// program back and restarts; the orderly stop, which gives its start back;
// the confirmation about half a minute into a healthy run, which ends the
// trial; and the rollback from outside, for a new version that fails before
// its own guard runs. Logs under strell_core::update.
//
//   agent start:  confirm_or_roll_back_update(root, version, restart)
//                 remove_staging_leftovers(root)
//   main loop:    confirm_update_healthy(root, version) on its sixth 5 s tick
//   orderly stop: give_back_start(root, version)
//   shutdown:     swap_in_staged_binary(root), then the restart
//   supervisor:   update_on_trial(root), roll_back_unconfirmed_update(root)
//
// The record says what is on disk: a rollback is decided in the record (its
// count at kRollBackAtStart or more) before any file moves, and marked done
// only once the previous program's rename is flushed. A start that finds the
// decision with the previous program already back finishes the record.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/base/error.hpp"
#include "core/platform/supervise.hpp"
#include "core/update/record.hpp"

namespace strell_core::update {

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
// - a pending record from this version whose rollback was decided (its
//   count at kRollBackAtStart or more): this program is the one put back,
//   so the record is marked rolled back;
// - any other pending record for another version (staged but never swapped
//   in, or the swap failed): the record, the staged program and the update
//   package are deleted;
// - a pending record for this version: one more start counted; at the
//   fourth, when the previous program is there, the rollback is decided,
//   the previous program restored, the record marked rolled back and
//   `restart` called. Without a previous program the count goes on and so
//   does this version.
// Errors of writing the record, of the restore and of the restart come back;
// a failed restore leaves the record pending with its count, so the next
// start tries again.
Result<void> confirm_or_roll_back_update(const std::filesystem::path& root, std::string_view own_version,
                                         const RestartAgent& restart);

// An orderly stop of this version (one the user or the system asked for) is
// no failed boot: the start the guard counted for it is given back. Anything
// but a pending record for `own_version` is left alone; failures are ignored.
void give_back_start(const std::filesystem::path& root, std::string_view own_version);

// Ends the trial of this version: a pending record for `own_version` is
// dropped with the previous program ("update confirmed healthy"). Anything
// else is left alone; failures are ignored.
void confirm_update_healthy(const std::filesystem::path& root, std::string_view own_version);

// The installed update on trial as the supervisor watches it: the starts
// counted, and a stamp of the record's last write; none when no update is on
// trial (no record, or one rolled back).
std::optional<platform::TrialLook> update_on_trial(const std::filesystem::path& root);

// For an update on trial whose program can't keep itself running (it fails
// before its own guard runs, or its supervisor ends with a failure): decides
// the rollback, puts the previous program back and marks the record, as the
// guard's own rollback does ("update failed before it confirmed; rolling
// back"). Nothing when no update is on trial; an error when there is no
// previous program or a step fails.
Result<void> roll_back_unconfirmed_update(const std::filesystem::path& root);

// Named points of a rollback, for tests that stop it there the way a kill
// would: the rollback is decided in the record; the previous program is back.
enum class RollbackStep : std::uint8_t { Decided, Restored };
// Called at each step; true ends the rollback there with an error, every file
// as it is. None by default; process-wide.
using RollbackStepObserver = std::function<bool(RollbackStep)>;
void set_rollback_step_observer(RollbackStepObserver observer);

// Deletes what a staging cut short (a kill, a stop during a download) leaves
// and no record names: the staged program (kept by a rolled-back record,
// which names the failed version there), the update package, and their
// partial downloads. Run at start after the guard; failures are ignored.
void remove_staging_leftovers(const std::filesystem::path& root);

}  // namespace strell_core::update
