/*
 * Reads a file to its end with plain POSIX calls and hands back either all of its bytes or the
 * errno of the step that failed, never a partial text.
 */
#include "core/state/file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace strell_core::state::detail {

Expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unexpected(std::error_code(errno, std::system_category()));
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any data came, so it is simply tried again.
            if (errno == EINTR) continue;
            // Taken before close, which may change errno.
            std::error_code ec(errno, std::system_category());
            ::close(fd);
            return unexpected(ec);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

bool is_not_found(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory;
}

}  // namespace strell_core::state::detail
