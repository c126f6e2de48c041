#pragma once
// Small blocking helpers that probes, integrations and the command line
// share: whether a program is on the PATH, starting the installed program
// detached from the caller, and the free space of the disk that holds the
// data root. (Running a tool for its output is platform::run_for_output.)
// All of them block: asynchronous callers run them on the blocking pool.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/base/result.hpp"
#include "core/runtime/clock.hpp"

namespace strell_core::process_utils {

// True when a folder listed in PATH holds a file (a link to one counts)
// named `name` plus the executable suffix; false without PATH. Whether it can
// be run is not checked.
bool find_on_path(std::string_view name);

// `<root>/tarnwick` when that is a file, else the running program's own
// file when it is tarnwick; the error when neither can be had.
Expected<std::filesystem::path, std::error_code> program_exe_path(const std::filesystem::path& root);

// Starts that program with `args` in a new session, standard streams on the
// null device, TARNWICK_ROOT set to `root`; it is not waited for, and is
// collected when it ends so that no zombie stays behind.
std::error_code start_detached(const std::filesystem::path& root, std::vector<std::string> args);

// The free bytes of the disk that holds `root` (all free blocks, not the
// share left to unprivileged users), measured on the nearest folder of it
// that exists, else on the current folder; none when neither can be measured.
std::optional<std::uint64_t> disk_free_bytes(const std::filesystem::path& root);

// A measure kept for an interval: callers that ask more often get the kept
// figure (none included).
class FreeSpaceCache {
public:
    static constexpr std::chrono::seconds kInterval{60};

    // The mutex is held across the measure, so callers arriving meanwhile
    // get its result.
    std::optional<std::uint64_t> get(const std::filesystem::path& root, const runtime::Clock& clock);

private:
    std::mutex mu_;
    std::optional<runtime::Clock::SteadyTime> measured_at_;
    std::optional<std::uint64_t> value_;
};

// The process's cache over the data root, on the real clock.
std::optional<std::uint64_t> data_disk_free_bytes();

}  // namespace strell_core::process_utils
