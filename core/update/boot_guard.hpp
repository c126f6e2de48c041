#pragma once
// What an update does to the device's own program files, around its record.
// The installed program (the one the login entry, the desktop entry and the
// `tarnwick` link start) is always one that has confirmed itself: a new
// version runs from tarnwick-trial beside it until it has proved itself, and
// only then takes its place.
//
//   shutdown:     put_staged_update_on_trial(root), then the restart
//   supervisor:   start_for_trial(root) before every start of the agent,
//                 update_on_trial(root) while it watches a trial,
//                 roll_back_unconfirmed_update(root, ...) when one fails,
//                 count_trial_start(root) for one that ended uncounted
//   agent start:  confirm_or_roll_back_update(root, version, restart)
//                 remove_staging_leftovers(root)
//   main loop:    confirm_update_healthy(root, version) on its sixth 5 s tick
//   orderly stop: give_back_start(root, version)
//
// The boot guard counts the starts of the new version; the fourth that
// followed no orderly stop rolls it back, and so does the supervisor's watch
// when the new version fails or hangs before its agent counts a start. A
// rollback is decided in the record (its count at kRollBackAtStart or more)
// before any file moves, and marked done only once the files have moved, so
// whatever starts next finishes one that was cut short.
//
// An earlier version's update put the new version in the installed
// program's place and kept the old one in previous/; such a trial is still
// counted, confirmed and rolled back the way it was. Logs under
// strell_core::update.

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

// The staged program becomes the program on trial; the installed one stays.
// On failure nothing has moved.
Result<void> put_staged_update_on_trial(const std::filesystem::path& root);
// (An earlier version's layout.) `previous/tarnwick` back in place of
// `<root>/tarnwick`, which is kept as `tarnwick-staged`. On failure the
// installed program is as it was.
Result<void> restore_previous_binary(const std::filesystem::path& root);

// The boot guard, for a program of version `own_version`:
// - no record, or a rolled-back one: nothing;
// - a rollback that was decided and cut short: finished (the program on
//   trial put aside, the record marked);
// - a pending record for another version whose program is on trial: left
//   for the supervisor's next start;
// - any other pending record for another version (staged but never put on
//   trial): the record, the staged program and the update package are
//   deleted, and the log says the update wasn't applied;
// - a pending record for this version: one more start counted; at the
//   fourth the rollback is decided, the program on trial put aside (or, in
//   an earlier version's layout, the previous program restored), the record
//   marked rolled back and `restart` called. Without anything to roll back
//   to the count goes on and so does this version.
// Errors of writing the record, of moving the files and of the restart come
// back; a failed move leaves the rollback decided, so the next start of
// either version finishes it.
Result<void> confirm_or_roll_back_update(const std::filesystem::path& root, std::string_view own_version,
                                         const RestartAgent& restart);

// An orderly stop of this version (one the user or the system asked for) is
// no failed boot: the start the guard counted for it is given back. Anything
// but a pending record for `own_version` is left alone; failures are ignored.
void give_back_start(const std::filesystem::path& root, std::string_view own_version);

// Ends the trial of this version: the program on trial takes the installed
// one's place, and a pending record for `own_version` is dropped with the
// previous program ("update confirmed healthy"). A program on trial that
// can't be put in place keeps its trial (logged). Anything else is left
// alone.
void confirm_update_healthy(const std::filesystem::path& root, std::string_view own_version);

// For the supervisor, before each start of the agent: the program on trial
// to start instead of the installed one, and whether the start is on trial
// (also the installed program's, in an earlier version's layout). A trial
// whose rollback is decided, or due (its next start would be the one that
// rolls it back), is rolled back here first and the installed program
// starts, so a new version that can't get as far as its own guard is never
// started again once it has failed often enough.
platform::TrialStart start_for_trial(const std::filesystem::path& root);

// The installed update on trial as the supervisor watches it: the starts
// counted, and a stamp of the record's last write; none when no update is on
// trial (no record, or one rolled back).
std::optional<platform::TrialLook> update_on_trial(const std::filesystem::path& root);

// A start of the program on trial that ended before its agent counted it
// (it hung, or was ended by a stop): counted here, so that a version that
// never gets as far as its own guard still reaches its rollback.
void count_trial_start(const std::filesystem::path& root);

enum class RollbackCause : std::uint8_t {
    // The new version failed its trial.
    failed,
    // A person asked for it; the record says so, and the version may be
    // asked for again.
    chosen,
};

// Rolls back an update on trial from outside its program: decides the
// rollback, puts the program on trial aside (or restores the previous
// program), and marks the record. Nothing when no update is on trial; an
// error when there is nothing to roll back to or a step fails.
Result<void> roll_back_unconfirmed_update(const std::filesystem::path& root, RollbackCause cause);

// Named points of an update's file work, for tests that stop it there the
// way a kill would: the staged program about to go on trial; a rollback
// decided in the record; the files of a rollback moved.
enum class UpdateStep : std::uint8_t { Commit, RollbackDecided, RollbackRestored };
// Called at each step; true ends the work there with an error, every file as
// it is. None by default; process-wide.
using UpdateStepObserver = std::function<bool(UpdateStep)>;
void set_update_step_observer(UpdateStepObserver observer);
// The step's name as test markers spell it: "commit", "rollback-decided",
// "rollback-restored".
std::string_view update_step_name(UpdateStep step);

// Deletes what a staging cut short (a kill, a stop during a download) leaves
// and no record names: the staged program (kept by a rolled-back record,
// which names the failed version there), a program on trial without a
// pending record, the update package, and their partial downloads. Run at
// start after the guard; failures are ignored.
void remove_staging_leftovers(const std::filesystem::path& root);

}  // namespace strell_core::update
