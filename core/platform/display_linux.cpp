/*
 * Picks the display named in the environment and probes it with a real connection, turning the
 * outcome into none, reachable or gone. A Wayland name wins and needs only its socket to accept;
 * an X name is first parsed into a local socket or a TCP address, then must also answer a setup
 * request. Sockets are non-blocking, so connecting and waiting for the reply both go through one
 * poll helper, each with the full limit. The probing function owns the descriptor and closes it on
 * return.
 */
#include "core/platform/display.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/platform/env.hpp"

namespace strell_core::platform {

namespace {

// Closes its descriptor at scope end; -1 means none is held. A copy would close the same number
// twice.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Waits for `events` on the socket within the limit.
bool ready(int fd, short events, std::chrono::milliseconds limit) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = ::poll(&p, 1, static_cast<int>(limit.count()));
        if (n < 0 && errno == EINTR) continue;
        // A timeout gives 0, and a hang-up or error without the wanted event also counts as not
        // ready.
        return n > 0 && (p.revents & events) != 0;
    }
}

// Connects without waiting past the limit; the socket is non-blocking.
bool connect_within(int fd, const sockaddr* to, socklen_t length, std::chrono::milliseconds limit) {
    if (::connect(fd, to, length) == 0) return true;
    if (errno != EINPROGRESS) return false;
    if (!ready(fd, POLLOUT, limit)) return false;
    // A failed connect makes the socket writable too, so only SO_ERROR tells success from refusal.
    int error = 0;
    socklen_t size = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

bool unix_connect(const std::string& path, bool abstract, std::chrono::milliseconds limit, Fd& out) {
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    // Leaves room for one zero byte, before an abstract name or after a path.
    if (path.size() + offset >= sizeof at.sun_path) return false;
    std::memcpy(at.sun_path + offset, path.data(), path.size());
    // An abstract name is delimited by this length, so no trailing zero may be counted. For the 17
    // characters of "/tmp/.X11-unix/X0" both forms add 18: 1 + 17 + 0 abstract, 0 + 17 + 1 as a
    // path.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    out.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    return out.fd >= 0 && connect_within(out.fd, reinterpret_cast<const sockaddr*>(&at), length, limit);
}

bool tcp_connect(const std::string& host, unsigned port, std::chrono::milliseconds limit, Fd& out) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
    bool connected = false;
    for (const addrinfo* a = found; a && !connected; a = a->ai_next) {
        // The previous address's failed socket is closed before its number is overwritten, or it
        // would leak.
        if (out.fd >= 0) ::close(out.fd);
        out.fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        connected = out.fd >= 0 && connect_within(out.fd, a->ai_addr, a->ai_addrlen, limit);
    }
    ::freeaddrinfo(found);
    return connected;
}

// The start of the X11 connection setup, without authorisation: any reply
// (refused, accepted, or asking to authenticate) is a server answering.
bool x_server_answers(int fd, std::chrono::milliseconds limit) {
    // Byte order 'l', protocol 11.0, no authorisation name or data.
    static constexpr unsigned char kSetup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // MSG_NOSIGNAL turns a vanished peer into an error here instead of a SIGPIPE that could end
    // the process.
    if (::send(fd, kSetup, sizeof kSetup, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kSetup)) return false;
    if (!ready(fd, POLLIN, limit)) return false;
    unsigned char first = 0;
    // A connection closed without a reply makes recv return 0, which is no answer.
    return ::recv(fd, &first, 1, 0) == 1 && first <= 2;
}

bool x_display_answers(std::string_view display, std::chrono::milliseconds limit) {
    const auto place = x_display_place(display);
    if (!place) return false;
    Fd socket;
    bool connected = false;
    if (!place->unix_socket.empty()) {
        connected = unix_connect(place->unix_socket, true, limit, socket);
        if (!connected) {
            ::close(socket.fd);
            // Without the reset, an early return from the second attempt would leave the
            // destructor closing a stale number.
            socket.fd = -1;
            connected = unix_connect(place->unix_socket, false, limit, socket);
        }
    } else {
        connected = tcp_connect(place->host, place->port, limit, socket);
    }
    return connected && x_server_answers(socket.fd, limit);
}

// None when it can't be told: a name relative to a runtime folder not named.
std::optional<bool> wayland_display_answers(const std::string& display, std::chrono::milliseconds limit) {
    std::filesystem::path socket_path(display);
    if (socket_path.is_relative()) {
        const auto runtime = env_nonempty_text("XDG_RUNTIME_DIR");
        if (!runtime) return std::nullopt;
        socket_path = std::filesystem::path(*runtime) / socket_path;
    }
    Fd socket;
    return unix_connect(socket_path.string(), false, limit, socket);
}

}  // namespace

// Splits at the last colon, so IPv6 hosts keep theirs: "localhost:10.0" drops the screen ".0" and
// gives port 6010, "[::1]:0" gives host "::1" and port 6000.
std::optional<XDisplayPlace> x_display_place(std::string_view display) {
    const std::size_t colon = display.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = display.substr(0, colon);
    std::string_view number = display.substr(colon + 1);
    number = number.substr(0, number.find('.'));
    // Five digits at most keep stoul from throwing out of range.
    if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos || number.size() > 5)
        return std::nullopt;
    // "unix/" and "tcp/" say how; "host/unix:0" is rare enough to read as the host.
    if (host.starts_with("tcp/")) host.remove_prefix(4);
    XDisplayPlace place;
    if (host.empty() || host == "unix" || host.starts_with("unix/")) {
        place.unix_socket = "/tmp/.X11-unix/X" + std::string(number);
        return place;
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    place.host = std::string(host);
    place.port = 6000 + static_cast<unsigned>(std::stoul(std::string(number)));
    return place;
}

DisplayLook look_at_display(const DisplaySettings& settings) {
    const auto wayland = env_nonempty_text("WAYLAND_DISPLAY");
    const auto x = env_nonempty_text("DISPLAY");
    if (!wayland && !x) return DisplayLook::none;
    // A Wayland session's display is its compositor's, whatever DISPLAY says.
    if (wayland) {
        const std::optional<bool> answers = wayland_display_answers(*wayland, settings.limit);
        // An answer that can't be told counts as reachable, so only a failed connection reports
        // gone.
        return !answers || *answers ? DisplayLook::reachable : DisplayLook::gone;
    }
    return x_display_answers(*x, settings.limit) ? DisplayLook::reachable : DisplayLook::gone;
}

}  // namespace strell_core::platform
