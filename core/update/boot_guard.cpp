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
    return {paths::installed_exe_path(root), paths::staged_binary_path(root), paths::previous_binary_path(root)};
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
RollbackStepObserver g_observer;

// True when a test's observer stops the rollback at `step`.
bool stopped_at(RollbackStep step) {
    RollbackStepObserver observer;
    {
        std::lock_guard lock(g_observer_mutex);
        observer = g_observer;
    }
    return observer && observer(step);
}

Unexpected<CoreError> stopped() { return unexpected(CoreError::other("rollback stopped by a test")); }

Result<void> mark_rolled_back(const fs::path& root, Journal record) {
    record.phase = UpdatePhase::rolled_back;
    record.rolled_back_at = unix_now();
    return write_update_record(root, record);
}

// The rollback in the order that keeps the record true to the disk: the
// decision first (a kill after it leaves a count that the next start of
// either version acts on), then the previous program back, then the mark.
Result<void> roll_back(const fs::path& root, Journal record) {
    if (record.attempts < kRollBackAtStart) record.attempts = kRollBackAtStart;
    if (auto decided = write_update_record(root, record); !decided) return decided;
    if (stopped_at(RollbackStep::Decided)) return stopped();
    if (auto restored = restore_previous_binary(root); !restored) return restored;
    if (stopped_at(RollbackStep::Restored)) return stopped();
    return mark_rolled_back(root, std::move(record));
}

void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

}  // namespace

RestartAgent restart_installed_program() {
    return [](const fs::path& root) -> Result<void> { return unexpected(first_run::restart_agent(root)); };
}

Result<void> swap_in_staged_binary(const fs::path& root) { return platform::swap_in_staged_program(program_files(root)); }

Result<void> restore_previous_binary(const fs::path& root) {
    return platform::restore_previous_program(program_files(root));
}

Result<void> confirm_or_roll_back_update(const fs::path& root, std::string_view own_version,
                                         const RestartAgent& restart) {
    std::optional<Journal> record = read_update_record(root);
    if (!record || record->phase == UpdatePhase::rolled_back) return {};
    if (record->to != own_version) {
        // Put back by a rollback that was stopped before it could say so.
        if (record->from == own_version && record->attempts >= kRollBackAtStart)
            return mark_rolled_back(root, std::move(*record));
        remove_update_record(root);
        remove_quietly(paths::staged_binary_path(root));
        remove_quietly(paths::update_package_file(root));
        return {};
    }

    // Saturating: a count that has reached the top stays there.
    if (record->attempts < UINT32_MAX) ++record->attempts;
    if (record->attempts < kRollBackAtStart || !has_file(paths::previous_binary_path(root)))
        return write_update_record(root, *record);

    LOG_WARN(kUpdateTarget, "update kept failing to boot; rolling back", {"to", record->to},
             {"attempts", record->attempts});
    if (auto rolled = roll_back(root, std::move(*record)); !rolled) return rolled;
    return restart(root);
}

void give_back_start(const fs::path& root, std::string_view own_version) {
    std::optional<Journal> record = read_update_record(root);
    if (!record || record->phase != UpdatePhase::pending || record->to != own_version) return;
    // A decided rollback stays decided.
    if (record->attempts == 0 || record->attempts >= kRollBackAtStart) return;
    --record->attempts;
    (void)write_update_record(root, *record);
}

void confirm_update_healthy(const fs::path& root, std::string_view own_version) {
    std::optional<Journal> record = read_update_record(root);
    if (!record || record->phase != UpdatePhase::pending || record->to != own_version) return;
    LOG_INFO(kUpdateTarget, "update confirmed healthy", {"from", record->from}, {"to", record->to});
    remove_update_record(root);
    remove_previous_binary(root);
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

Result<void> roll_back_unconfirmed_update(const fs::path& root) {
    std::optional<Journal> record = read_update_record(root);
    if (!record || record->phase != UpdatePhase::pending) return {};
    if (!has_file(paths::previous_binary_path(root)))
        return unexpected(CoreError::other("the update to " + record->to + " can't be rolled back: " +
                                           paths::previous_binary_path(root).string() + " is missing"));
    LOG_WARN(kUpdateTarget, "update failed before it confirmed; rolling back", {"to", record->to},
             {"from", record->from});
    return roll_back(root, std::move(*record));
}

void set_rollback_step_observer(RollbackStepObserver observer) {
    std::lock_guard lock(g_observer_mutex);
    g_observer = std::move(observer);
}

void remove_staging_leftovers(const fs::path& root) {
    const std::optional<Journal> record = read_update_record(root);
    const bool names_staged = record && record->phase == UpdatePhase::rolled_back;
    const fs::path staged = paths::staged_binary_path(root);
    const fs::path package = paths::update_package_file(root);
    std::vector<fs::path> leftovers{download::part_path(staged), package, download::part_path(package)};
    if (!names_staged) leftovers.push_back(staged);
    std::size_t removed = 0;
    for (const fs::path& file : leftovers)
        if (::unlink(file.c_str()) == 0) ++removed;
    if (removed > 0) LOG_INFO(kUpdateTarget, "removed what an update cut short left", {"files", removed});
}

}  // namespace strell_core::update
