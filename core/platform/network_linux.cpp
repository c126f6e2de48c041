#include "core/platform/network.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace strell_core::platform {

std::vector<InterfaceAddress> interface_ipv4_addresses() {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        out.push_back({a->ifa_name, ntohl(sin->sin_addr.s_addr)});
    }
    ::freeifaddrs(list);
    return out;
}

std::optional<std::uint32_t> outbound_ipv4_towards(std::string_view ip, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (::inet_pton(AF_INET, std::string(ip).c_str(), &to.sin_addr) != 1) return std::nullopt;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<std::uint32_t> found;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET)
        found = ntohl(local.sin_addr.s_addr);
    ::close(fd);
    return found;
}

Expected<std::uint16_t, std::error_code> bind_loopback_once(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return unexpected(std::error_code(errno, std::system_category()));
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in got{};
    socklen_t len = sizeof got;
    std::error_code ec;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len) != 0)
        ec = std::error_code(errno, std::system_category());
    ::close(fd);
    if (ec) return unexpected(ec);
    return ntohs(got.sin_port);
}

std::string ipv4_text(std::uint32_t ipv4) {
    return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
           std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
}

std::optional<std::size_t> send_without_waiting(int socket, std::span<const std::string_view> pieces) noexcept {
    std::array<iovec, 4> parts{};
    const std::size_t count = std::min(pieces.size(), parts.size());
    for (std::size_t i = 0; i < count; ++i) parts[i] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = count;
    ssize_t n = -1;
    do n = ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::nullopt;
}

}  // namespace strell_core::platform
