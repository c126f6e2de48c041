#include "core/update/boot_guard.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "core/http/download.hpp"
#include "core/programs/first_run.hpp"
#include "core/log/log.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/program_swap.hpp"

namespace strell_core::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUpdateTarget = "strell_core::update";

platform::ProgramFiles program_files(const fs::path& root) {
    return {paths::installed_exe_path(root), paths::staged_binary_path(root), paths::previous_binary_path(root),
            paths::trial_binary_path(root)};
}

bool has_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::uint64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

std::mutex g_observer_mutex;
UpdateStepObserver g_observer;

// True when a test's observer stops the work at `step`.
bool stopped_at(UpdateStep step) {
    UpdateStepObserver observer;
    {
        std::lock_guard lock(g_observer_mutex);
        observer = g_observer;
    }
    return observer && observer(step);
}

Unexpected<CoreError> stopped() { return unexpected(CoreError::other("update work stopped by a test")); }

bool decided(const Journal& record) { return record.attempts >= kRollBackAtStart; }

// An earlier version's layout: the new version was put in the installed
// program's place, with the old one kept in previous/.
bool in_place_trial(const fs::path& root) {
    return !has_file(paths::trial_binary_path(root)) && has_file(paths::previous_binary_path(root));
}

Result<void> mark_rolled_back(const fs::path& root, Journal record, RollbackCause cause) {
    record.phase = UpdatePhase::rolled_back;
    record.rolled_back_at = unix_now();
    if (cause == RollbackCause::chosen) record.by_choice = true;
    return write_update_record(root, record);
}

// The files of a decided rollback: the program on trial aside, or in an
// earlier version's layout the previous program back.
Result<void> move_back(const fs::path& root) {
    if (has_file(paths::trial_binary_path(root))) return platform::take_trial_program_off(program_files(root));
    return restore_previous_binary(root);
}

// The rollback in the order that keeps the record true to the disk: the
// decision first (a kill after it leaves a count that the next start of
// either version acts on), then the files, then the mark.
Result<void> roll_back(const fs::path& root, Journal record, RollbackCause cause) {
    if (!decided(record)) record.attempts = kRollBackAtStart;
    if (auto written = write_update_record(root, record); !written) return written;
    if (stopped_at(UpdateStep::RollbackDecided)) return stopped();
    if (auto moved = move_back(root); !moved) return moved;
    if (stopped_at(UpdateStep::RollbackRestored)) return stopped();
    return mark_rolled_back(root, std::move(record), cause);
}

// A rollback decided and cut short, found by a later start: its files are
// moved (when the program on trial is still there) and it is marked.
Result<void> finish_rollback(const fs::path& root, Journal record) {
    LOG_INFO(kUpdateTarget, "finishing a rollback that was cut short", {"from", record.to}, {"to", record.from});
    if (has_file(paths::trial_binary_path(root)))
        if (auto moved = platform::take_trial_program_off(program_files(root)); !moved) return moved;
    return mark_rolled_back(root, std::move(record), RollbackCause::failed);
}

void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

void log_failing_to_boot(const Journal& record) {
    LOG_WARN(kUpdateTarget, "update kept failing to boot; rolling back", {"from", record.to}, {"to", record.from},
             {"attempts", record.attempts});
}

}  // namespace

RestartAgent restart_installed_program() {
    return [](const fs::path& root) -> Result<void> { return unexpected(first_run::restart_agent(root)); };
}

Result<void> put_staged_update_on_trial(const fs::path& root) {
    if (stopped_at(UpdateStep::Commit)) return stopped();
    return platform::put_staged_on_trial(program_files(root));
}

Result<void> restore_previous_binary(const fs::path& root) {
    return platform::restore_previous_program(program_files(root));
}

Result<void> confirm_or_roll_back_update(const fs::path& root, std::string_view own_version,
                                         const RestartAgent& restart) {
    std::optional<Journal> record = read_update_record(root);
    if (!record || record->phase == UpdatePhase::rolled_back) return {};
    const bool on_trial = has_file(paths::trial_binary_path(root));
    if (record->to != own_version) {
        if (decided(*record) && (on_trial || record->from == own_version))
            return finish_rollback(root, std::move(*record));
        if (on_trial) {
            LOG_INFO(kUpdateTarget, "an update is on trial; its program runs at the supervisor's next start",
                     {"version", record->to});
            return {};
        }
        LOG_WARN(kUpdateTarget, "staged update not applied: the agent ended before putting it in place",
                 {"version", record->to});
        remove_update_record(root);
        remove_quietly(paths::staged_binary_path(root));
        remove_quietly(paths::update_package_file(root));
        return {};
    }

    // Saturating: a count that has reached the top stays there.
    if (record->attempts < UINT32_MAX) ++record->attempts;
    if (record->attempts < kRollBackAtStart || (!on_trial && !has_file(paths::previous_binary_path(root))))
        return write_update_record(root, *record);

    log_failing_to_boot(*record);
    if (auto rolled = roll_back(root, std::move(*record), RollbackCause::failed); !rolled) return rolled;
    return restart(root);
}

void give_back_start(const fs::path& root, std::string_view own_version) {
    std::optional<Journal> record = read_update_record(root);
    if (!record || record->phase != UpdatePhase::pending || record->to != own_version) return;
    // A decided rollback stays decided.
    if (record->attempts == 0 || decided(*record)) return;
    --record->attempts;
    (void)write_update_record(root, *record);
}

void confirm_update_healthy(const fs::path& root, std::string_view own_version) {
    std::optional<Journal> record = read_update_record(root);
    if (!record || record->phase != UpdatePhase::pending || record->to != own_version) return;
    if (has_file(paths::trial_binary_path(root))) {
        if (auto installed = platform::install_trial_program(program_files(root)); !installed) {
            LOG_ERROR(kUpdateTarget, "confirmed update couldn't take the installed program's place; its trial goes on",
                      {"version", record->to}, {"error", installed.error().to_string()});
            return;
        }
    }
    LOG_INFO(kUpdateTarget, "update confirmed healthy", {"from", record->from}, {"to", record->to});
    remove_update_record(root);
    remove_previous_binary(root);
}

platform::TrialStart start_for_trial(const fs::path& root) {
    std::optional<Journal> record = read_update_record(root);
    if (!record || record->phase != UpdatePhase::pending) return {};
    if (!has_file(paths::trial_binary_path(root))) {
        const bool in_place = in_place_trial(root);
        // A rollback whose files have moved and whose mark was cut short.
        if (decided(*record) && !in_place) (void)finish_rollback(root, std::move(*record));
        return {std::nullopt, in_place};
    }
    // Its next start would roll it back: that is done here, where it can't
    // depend on the new version getting as far as its own guard.
    if (record->attempts + 1 >= kRollBackAtStart) {
        if (decided(*record)) {
            (void)finish_rollback(root, std::move(*record));
        } else {
            ++record->attempts;
            log_failing_to_boot(*record);
            if (auto rolled = roll_back(root, std::move(*record), RollbackCause::failed); !rolled)
                LOG_ERROR(kUpdateTarget, "update not rolled back", {"error", rolled.error().to_string()});
        }
        // Whatever came of it, the installed program is a confirmed one.
        return {};
    }
    return {paths::trial_binary_path(root), true};
}

std::optional<platform::TrialLook> update_on_trial(const fs::path& root) {
    // Looked at first: a write between the two shows at the next look.
    struct stat st {};
    const bool stamped = ::stat(paths::update_record_file(root).c_str(), &st) == 0;
    std::optional<Journal> record = read_update_record(root);
    if (!record || record->phase != UpdatePhase::pending) return std::nullopt;
    // Every write puts a new file in place: its inode and time tell it apart.
    std::uint64_t written = 0;
    if (stamped)
        written = static_cast<std::uint64_t>(st.st_ino) * 1'000'000'007ULL ^
                  (static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ULL +
                   static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
    return platform::TrialLook{record->attempts, written};
}

void count_trial_start(const fs::path& root) {
    std::optional<Journal> record = read_update_record(root);
    if (!record || record->phase != UpdatePhase::pending || decided(*record)) return;
    ++record->attempts;
    (void)write_update_record(root, *record);
}

Result<void> roll_back_unconfirmed_update(const fs::path& root, RollbackCause cause) {
    std::optional<Journal> record = read_update_record(root);
    if (!record || record->phase != UpdatePhase::pending) return {};
    if (!has_file(paths::trial_binary_path(root)) && !has_file(paths::previous_binary_path(root)))
        return unexpected(CoreError::other("the update to " + record->to + " can't be rolled back: " +
                                           paths::previous_binary_path(root).string() + " is missing"));
    // A trial whose rollback was already decided failed, whoever finishes it.
    if (decided(*record)) cause = RollbackCause::failed;
    if (cause == RollbackCause::chosen)
        LOG_INFO(kUpdateTarget, "update rolled back as asked", {"from", record->to}, {"to", record->from});
    else
        LOG_WARN(kUpdateTarget, "update failed before it confirmed; rolling back", {"from", record->to},
                 {"to", record->from});
    return roll_back(root, std::move(*record), cause);
}

void set_update_step_observer(UpdateStepObserver observer) {
    std::lock_guard lock(g_observer_mutex);
    g_observer = std::move(observer);
}

std::string_view update_step_name(UpdateStep step) {
    switch (step) {
        case UpdateStep::Commit: return "commit";
        case UpdateStep::RollbackDecided: return "rollback-decided";
        case UpdateStep::RollbackRestored: return "rollback-restored";
    }
    return {};
}

void remove_staging_leftovers(const fs::path& root) {
    const std::optional<Journal> record = read_update_record(root);
    const bool names_staged = record && record->phase == UpdatePhase::rolled_back;
    const bool pending = record && record->phase == UpdatePhase::pending;
    const fs::path staged = paths::staged_binary_path(root);
    const fs::path package = paths::update_package_file(root);
    std::vector<fs::path> leftovers{download::part_path(staged), package, download::part_path(package)};
    if (!names_staged) leftovers.push_back(staged);
    if (!pending) leftovers.push_back(paths::trial_binary_path(root));
    std::size_t removed = 0;
    for (const fs::path& file : leftovers)
        if (::unlink(file.c_str()) == 0) ++removed;
    if (removed > 0) LOG_INFO(kUpdateTarget, "removed what an update cut short left", {"files", removed});
}

}  // namespace strell_core::update
