#include "core/platform/display.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "core/platform/env.hpp"

namespace strell_core::platform {

namespace {

// Whether a Unix socket at `path` (a leading NUL: the abstract namespace)
// takes a connection.
bool takes_connection(const std::string& path) {
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '\0' ? 0 : 1));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    // A listener with a full queue still is there.
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0 || errno == EAGAIN;
    ::close(fd);
    return connected;
}

// The X server's display number in ":N", ":N.S" or "unix:N"; none for a
// display across the network.
std::optional<std::string> local_x_display(const std::string& display) {
    std::string rest;
    if (display.starts_with(":")) rest = display.substr(1);
    else if (display.starts_with("unix:")) rest = display.substr(5);
    else return std::nullopt;
    const std::string number = rest.substr(0, rest.find('.'));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return number;
}

}  // namespace

DisplayLook look_at_display() {
    if (auto wayland = env_nonempty_text("WAYLAND_DISPLAY")) {
        std::filesystem::path socket(*wayland);
        if (!socket.is_absolute()) {
            auto runtime = env_nonempty_text("XDG_RUNTIME_DIR");
            if (!runtime) return DisplayLook::reachable;
            socket = std::filesystem::path(*runtime) / socket;
        }
        return takes_connection(socket.string()) ? DisplayLook::reachable : DisplayLook::gone;
    }
    auto x = env_nonempty_text("DISPLAY");
    if (!x) return DisplayLook::none;
    auto number = local_x_display(*x);
    if (!number) return DisplayLook::reachable;
    const std::string path = "/tmp/.X11-unix/X" + *number;
    return takes_connection(std::string(1, '\0') + path) || takes_connection(path) ? DisplayLook::reachable
                                                                                     : DisplayLook::gone;
}

}  // namespace strell_core::platform
