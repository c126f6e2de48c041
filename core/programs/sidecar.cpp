#include "core/programs/sidecar.hpp"

#include <cstdlib>

#include "core/log/log.hpp"
#include "core/platform/known_folders.hpp"

namespace strell_core::sidecar {

namespace fs = std::filesystem;

namespace {
// The engines own their sidecars' logs.
constexpr const char* kSidecarLogTarget = "strell_core::engines";
}

void log_sidecar_output(platform::Command& cmd, const fs::path& log, std::optional<std::uint64_t> last_free_bytes) {
    if (last_free_bytes && *last_free_bytes < kMinFreeForLogs) {
        LOG_WARN(kSidecarLogTarget, "disk nearly full; this sidecar's output is not logged",
                 {"log", platform::display_path(log)});
        cmd.stdout_stream = platform::Stdio::null();
        cmd.stderr_stream = platform::Stdio::null();
        return;
    }
    std::error_code ec;
    fs::create_directories(log.parent_path(), ec);
    const auto size = fs::file_size(log, ec);
    if (!ec && size > kRotateLogBytes) {
        fs::path aside = log;
        aside += ".1";
        // The rename replaces the older generation; a failed move leaves the
        // log growing, which is no reason not to start.
        fs::rename(log, aside, ec);
    }
    // Opened here rather than by the spawn, so a log that can't be had costs
    // the output and never the engine.
    platform::Stdio file = platform::Stdio::append_to(log);
    if (!file.has_file()) return;
    cmd.stdout_stream = file;
    cmd.stderr_stream = std::move(file);
}

void use_build_libraries(platform::Command& cmd, const std::filesystem::path& build_folder) {
    std::string library_path = build_folder.string();
    if (const char* old = std::getenv("LD_LIBRARY_PATH"); old && *old) library_path += std::string(":") + old;
    cmd.env.insert_or_assign("LD_LIBRARY_PATH", library_path);
}

}  // namespace strell_core::sidecar
