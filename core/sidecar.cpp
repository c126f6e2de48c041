/*
 * Prepares a platform::Command for a sidecar before it is started. One function sends stdout and
 * stderr to the same log file, the other puts a build folder at the front of the library search
 * path.
 */
#include "core/sidecar.hpp"

#include <cstdlib>

#include "core/log/log.hpp"

namespace strell_core::sidecar {

namespace fs = std::filesystem;

namespace {
constexpr const char* kSidecarTarget = "strell_core::sidecar";
}

void log_sidecar_output(platform::Command& cmd, const fs::path& log, std::optional<std::uint64_t> last_free_bytes) {
    if (last_free_bytes && *last_free_bytes < kMinFreeForLogs) {
        LOG_WARN(kSidecarTarget, "disk nearly full; this sidecar's output is not logged", {"path", log.string()});
        return;
    }
    std::error_code ec;
    fs::create_directories(log.parent_path(), ec);
    const auto size = fs::file_size(log, ec);
    // On a first start there is no log, so file_size sets ec and the move is skipped.
    if (!ec && size > kRotateLogBytes) {
        fs::path aside = log;
        aside += ".1";
        fs::rename(log, aside, ec);  // a failed move leaves the log growing, which is no reason not to start
    }
    cmd.stdout_stream = platform::Stdio::append_to(log);
    cmd.stderr_stream = platform::Stdio::append_to(log);
}

void use_build_libraries(platform::Command& cmd, const std::filesystem::path& build_folder) {
    std::string library_path = build_folder.string();
    // An empty old value is left out, because the dynamic loader takes an empty entry after the
    // colon as the current directory.
    if (const char* old = std::getenv("LD_LIBRARY_PATH"); old && *old) library_path += std::string(":") + old;
    cmd.env.insert_or_assign("LD_LIBRARY_PATH", library_path);
}

}  // namespace strell_core::sidecar
