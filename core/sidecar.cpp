#include "core/sidecar.hpp"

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
    if (!ec && size > kRotateLogBytes) {
        fs::path aside = log;
        aside += ".1";
        fs::rename(log, aside, ec);  // a failed move leaves the log growing, which is no reason not to start
    }
    cmd.stdout_stream = platform::Stdio::append_to(log);
    cmd.stderr_stream = platform::Stdio::append_to(log);
}

}  // namespace strell_core::sidecar
