#include "core/platform/network.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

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

namespace {

bool is_loopback(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr) >> 24) == 127;
    if (a.ss_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    }
    return false;
}

// An address's port and bytes as a socket diagnosis names them.
void put_end(const sockaddr_storage& a, __be16& port, __be32 (&address)[4]) {
    if (a.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
        port = v4.sin_port;
        address[0] = v4.sin_addr.s_addr;
    } else {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        port = v6.sin6_port;
        std::memcpy(address, &v6.sin6_addr, sizeof address);
    }
}

}  // namespace

std::optional<bool> local_peer_holds_its_end(int socket) noexcept {
    sockaddr_storage ours{}, theirs{};
    socklen_t ours_len = sizeof ours, theirs_len = sizeof theirs;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&ours), &ours_len) != 0 ||
        ::getpeername(socket, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0)
        return std::nullopt;
    if (ours.ss_family != theirs.ss_family || !is_loopback(theirs)) return std::nullopt;
    // The peer's socket is the one whose source is our peer and whose
    // destination is us; looked up by exactly that, not listed.
    struct {
        nlmsghdr head;
        inet_diag_req_v2 ask;
    } request{};
    request.head.nlmsg_len = sizeof request;
    request.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.head.nlmsg_flags = NLM_F_REQUEST;
    request.ask.sdiag_family = static_cast<__u8>(theirs.ss_family);
    request.ask.sdiag_protocol = IPPROTO_TCP;
    request.ask.idiag_states = ~0u;
    put_end(theirs, request.ask.id.idiag_sport, request.ask.id.idiag_src);
    put_end(ours, request.ask.id.idiag_dport, request.ask.id.idiag_dst);
    request.ask.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.ask.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0) return std::nullopt;
    std::optional<bool> held;
    alignas(nlmsghdr) char answer[1024];
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof request)) {
        ssize_t n = -1;
        do n = ::recv(diag, answer, sizeof answer, 0);
        while (n < 0 && errno == EINTR);
        const auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
        if (n >= static_cast<ssize_t>(sizeof(nlmsghdr)) && NLMSG_OK(reply, static_cast<unsigned>(n))) {
            if (reply->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                reply->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                // A socket no file holds any more (closed, lingering until
                // its end is acknowledged) has no inode.
                const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
                held = found->idiag_inode != 0;
            } else if (reply->nlmsg_type == NLMSG_ERROR &&
                       reply->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
                // No such socket: the peer's end is gone.
                if (static_cast<const nlmsgerr*>(NLMSG_DATA(reply))->error == -ENOENT) held = false;
            }
        }
    }
    ::close(diag);
    return held;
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

void count_unread_after_receives(int socket) noexcept {
    const int on = 1;
    (void)::setsockopt(socket, SOL_TCP, TCP_INQ, &on, sizeof on);
}

ReceivedNow receive_without_waiting(int socket, void* data, std::size_t size, bool peek) noexcept {
    iovec piece{data, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    ssize_t n = -1;
    do {
        message = msghdr{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        n = ::recvmsg(socket, &message, MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return {0, errno == EWOULDBLOCK ? EAGAIN : errno, false};
    ReceivedNow got{static_cast<std::size_t>(n), 0, false};
    // The count (TCP_INQ) comes with each receive once asked for; what a
    // peek saw is still counted.
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c && !peek; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_TCP || c->cmsg_type != TCP_CM_INQ) continue;
        int left = 1;
        std::memcpy(&left, CMSG_DATA(c), sizeof left);
        got.emptied = left == 0;
    }
    return got;
}

}  // namespace strell_core::platform
