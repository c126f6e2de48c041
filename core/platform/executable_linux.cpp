#include "core/platform/executable.hpp"

#include <system_error>

namespace strell_core::platform {

namespace {
// The kernel's link to the running image; stat() through it reaches the file
// the process was started from even if its name has since been replaced.
constexpr const char* kSelfExe = "/proc/self/exe";
}  // namespace

std::optional<std::filesystem::path> current_exe_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink(kSelfExe, ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

bool is_current_exe(const std::filesystem::path& candidate) {
    std::error_code ec;
    const bool same = std::filesystem::equivalent(kSelfExe, candidate, ec);
    return !ec && same;
}

}  // namespace strell_core::platform
