/*
 * Keeps the record of one set-up attempt on disk as compact JSON. The record is a convenience that
 * set-up can go on without: saving and removing only log a failure, and loading turns a failure
 * into no attempt, so callers have no error to handle.
 */
#include "core/state/setup_attempt.hpp"

#include "core/files/fsutil.hpp"
#include "core/log/log.hpp"
#include "core/settings/paths.hpp"

namespace strell_core::state {

namespace {
constexpr const char* kSetupAttemptTarget = "strell_core::state::setup_attempt";
}

Expected<SetupAttempt, json::ReadError> read_setup_attempt(std::string_view text) {
    return json::read_text<SetupAttempt>(text);
}

std::string write_setup_attempt(const SetupAttempt& attempt) { return json::write_compact(attempt); }

std::uint64_t unix_millis(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // Clamped before the cast, since -1 turned unsigned would become 18446744073709551615, a start
    // far in the future.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void save_setup_attempt(const std::filesystem::path& root, const SetupAttempt& attempt) {
    if (std::error_code ec = fsutil::write_file_creating_dirs(paths::setup_attempt_file(root), write_setup_attempt(attempt)))
        LOG_WARN(kSetupAttemptTarget, "setup attempt not saved", {"error", ec.message()});
}

std::optional<SetupAttempt> load_setup_attempt(const std::filesystem::path& root) {
    auto bytes = fsutil::read_whole_file(paths::setup_attempt_file(root));
    if (!bytes) return std::nullopt;
    auto attempt = read_setup_attempt(*bytes);
    // A malformed file looks the same to the caller as a missing one; the next successful save
    // replaces it.
    if (!attempt) return std::nullopt;
    return std::move(*attempt);
}

void remove_setup_attempt(const std::filesystem::path& root) {
    std::error_code ec;
    std::filesystem::remove(paths::setup_attempt_file(root), ec);
    if (ec && !fsutil::is_not_found(ec)) LOG_WARN(kSetupAttemptTarget, "setup attempt not removed", {"error", ec.message()});
}

}  // namespace strell_core::state
