#pragma once
// Keeps the logs folder of the data root small: a log file above 10 MiB is
// cut to its last 1 MiB behind a marker line, and a folder above 128 MiB
// loses its rotated ".log.1" files (oldest first), then has its largest logs
// cut, until it is back under the limit. Other files count towards the total
// and are never touched. A cut holds its file against the log's writers
// (file_lock.hpp), which go on appending once it is done. Blocking; run it
// on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace strell_core::log {

inline constexpr std::string_view kTrimTarget = "strell_core::telemetry::health";
inline constexpr std::string_view kTrimMarker = "[earlier lines trimmed to keep the logs folder small]\n";

struct TrimLimits {
    std::uint64_t file_max = 10ull * 1024 * 1024;     // a log file above this is cut
    std::uint64_t folder_max = 128ull * 1024 * 1024;  // the folder is brought to this or below
    std::uint64_t keep = 1024ull * 1024;              // what a cut file keeps of its end
};

// A regular file whose extension is exactly "log".
bool is_log_file(const std::filesystem::path& path);

// Cuts one file to the marker and the last `keep` bytes from their first
// line start, and sets `size` to its new length; a file of at most `keep`
// bytes is left alone (`size` refreshed). A failure logs "log trim failed" at
// debug level and leaves `size` as it was.
void trim_log(const std::filesystem::path& path, std::uint64_t& size, const TrimLimits& limits = {});

// One pass over the folder; gives the total size of its files afterwards (0
// when it cannot be listed).
std::uint64_t cap_logs_folder(const std::filesystem::path& folder, const TrimLimits& limits = {});

}  // namespace strell_core::log
