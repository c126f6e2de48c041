/*
 * Answers questions about the computer's IPv4 addresses and ports, and moves bytes on connected
 * sockets without ever waiting for them. The address helpers return host byte order, which
 * ipv4_text() takes. The sending and receiving functions translate errno into "nothing now" or
 * "broken" through two small helpers, which must run straight after the failed call. After
 * count_unread_after_receives() on a TCP socket, receive_without_waiting() can also tell that it
 * took the last bytes, which saves the caller a further receive just to find out.
 */
#include "core/platform/network.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/platform/socket_owner.hpp"

namespace strell_core::platform {

// An interface with several addresses appears once for each. The result is empty if the system
// can't list them.
std::vector<InterfaceAddress> interface_ipv4_addresses() {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        // ifa_addr is null for an interface without an address, and the list also carries other
        // families such as IPv6.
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
    // inet_pton() needs a closing zero, which a string_view may lack, hence the copy. It takes
    // dotted decimal only: host names give none.
    if (::inet_pton(AF_INET, std::string(ip).c_str(), &to.sin_addr) != 1) return std::nullopt;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<std::uint32_t> found;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // The order counts: connecting makes the kernel pick a route and with it the source address;
    // before that, getsockname() would still read 0.0.0.0. A failed step stops the chain and
    // leaves `found` empty.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET)
        found = ntohl(local.sin_addr.s_addr);
    ::close(fd);
    return found;
}

// The port isn't reserved by this: once the socket is closed, another process may take it before
// the caller does.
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
    // getsockname() is what reveals the port chosen for 0. The error is stored before close() can
    // change errno.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len) != 0)
        ec = std::error_code(errno, std::system_category());
    ::close(fd);
    if (ec) return unexpected(ec);
    return ntohs(got.sin_port);
}

std::optional<bool> local_peer_holds_its_end(int socket) noexcept {
    try {
        // Results other than `gone` and `yes` fall through to none, as does an exception, which
        // must not leave a noexcept function.
        const LocalPeer peer = look_up_local_peer(socket);
        if (peer.found == LocalPeer::Found::gone) return false;
        if (peer.found == LocalPeer::Found::yes) return peer.held;
    } catch (const std::exception&) {
        // Unknown: as a system that doesn't say.
    }
    return std::nullopt;
}

// Takes the bytes from the highest down: 0xC0A80105 becomes 192.168.1.5.
std::string ipv4_text(std::uint32_t ipv4) {
    return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
           std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
}

namespace {

// A message this small goes through send() as one buffer: the pieces are
// copied together, which costs less than what sendmsg() adds for its header
// and its list of pieces, copied in and checked on every call.
constexpr std::size_t kJoinedAtMost = 4096;

// A full send buffer is 0 bytes taken and not a failure, so the caller can try again later; other
// errors give none.
std::optional<std::size_t> sent_count(ssize_t n) noexcept {
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::nullopt;
}

// A receive that failed: nothing read, and why (EAGAIN for nothing there yet).
ReceivedNow receive_failed() noexcept { return {0, errno == EWOULDBLOCK ? EAGAIN : errno, false}; }

}  // namespace

std::optional<std::size_t> send_without_waiting(int socket, std::span<const std::string_view> pieces) noexcept {
    // MSG_DONTWAIT applies to this call alone, so the socket's own mode doesn't matter.
    constexpr int kFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
    // Pieces past the fourth are ignored; the caller learns from the returned count that they
    // weren't sent.
    const std::size_t count = std::min<std::size_t>(pieces.size(), 4);
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) total += pieces[i].size();
    ssize_t n = -1;
    // A single piece goes out from its own memory whatever its size. Several are joined only if
    // they fit the buffer: 200 + 3000 bytes are copied together, 200 + 8000 go to sendmsg().
    if (count <= 1 || total <= kJoinedAtMost) {
        std::array<char, kJoinedAtMost> joined;
        const char* data = count == 1 ? pieces[0].data() : joined.data();
        if (count > 1) {
            char* at = joined.data();
            for (std::size_t i = 0; i < count; ++i) {
                // An empty view may hold a null pointer, which memcpy() must not be given even for
                // 0 bytes.
                if (pieces[i].empty()) continue;
                std::memcpy(at, pieces[i].data(), pieces[i].size());
                at += pieces[i].size();
            }
        }
        do n = ::send(socket, data, total, kFlags);
        while (n < 0 && errno == EINTR);
        return sent_count(n);
    }
    std::array<iovec, 4> parts{};
    // The cast only satisfies iovec's type; sendmsg() doesn't write to the pieces.
    for (std::size_t i = 0; i < count; ++i) parts[i] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = count;
    do n = ::sendmsg(socket, &message, kFlags);
    while (n < 0 && errno == EINTR);
    // The count runs across the pieces and can end inside one: 5000 of 200 + 8000 means 4800 bytes
    // of the second are gone.
    return sent_count(n);
}

// A failure is ignored: `emptied` then just stays false.
void count_unread_after_receives(int socket) noexcept {
    const int on = 1;
    (void)::setsockopt(socket, SOL_TCP, TCP_INQ, &on, sizeof on);
}

ReceivedNow receive_without_waiting(int socket, void* data, std::size_t size, bool peek) noexcept {
    ssize_t n = -1;
    if (peek) {
        // A peek reads no count, so it needs none of recvmsg()'s header.
        do n = ::recv(socket, data, size, MSG_DONTWAIT | MSG_PEEK);
        while (n < 0 && errno == EINTR);
        if (n < 0) return receive_failed();
        return {static_cast<std::size_t>(n), 0, false};
    }
    iovec piece{data, size};
    // Room for one int, aligned because it is read as a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    do {
        // recvmsg() writes to the header, msg_controllen included, so it is built afresh for each
        // try.
        message = msghdr{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        n = ::recvmsg(socket, &message, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return receive_failed();
    ReceivedNow got{static_cast<std::size_t>(n), 0, false};
    // The count (TCP_INQ) comes with each receive once asked for.
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_TCP || c->cmsg_type != TCP_CM_INQ) continue;
        // Starts as "something left". The copy avoids reading an int through a pointer that may
        // not be aligned for it.
        int left = 1;
        std::memcpy(&left, CMSG_DATA(c), sizeof left);
        got.emptied = left == 0;
    }
    return got;
}

}  // namespace strell_core::platform
