#include "core/update/boot_guard.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "core/first_run.hpp"
#include "core/log/log.hpp"
#include "core/paths.hpp"
#include "core/platform/program_swap.hpp"
#include "core/update/record.hpp"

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
        remove_update_record(root);
        ::unlink(paths::staged_binary_path(root).c_str());
        ::unlink(paths::update_package_file(root).c_str());
        return {};
    }

    // Saturating: a count that has reached the top stays there.
    if (record->attempts < UINT32_MAX) ++record->attempts;
    if (record->attempts < kRollBackAtStart || !has_file(paths::previous_binary_path(root)))
        return write_update_record(root, *record);

    LOG_WARN(kUpdateTarget, "update kept failing to boot; rolling back", {"to", record->to},
             {"attempts", record->attempts});
    record->phase = UpdatePhase::rolled_back;
    if (auto written = write_update_record(root, *record); !written) return written;
    if (auto restored = restore_previous_binary(root); !restored) {
        // Still this version's trial: the next start tries the rollback again.
        record->phase = UpdatePhase::pending;
        (void)write_update_record(root, *record);
        return restored;
    }
    return restart(root);
}

void confirm_update_healthy(const fs::path& root, std::string_view own_version) {
    std::optional<Journal> record = read_update_record(root);
    if (!record || record->phase != UpdatePhase::pending || record->to != own_version) return;
    LOG_INFO(kUpdateTarget, "update confirmed healthy", {"from", record->from}, {"to", record->to});
    remove_update_record(root);
    remove_previous_binary(root);
}

}  // namespace strell_core::update
