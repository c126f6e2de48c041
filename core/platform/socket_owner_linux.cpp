#include "core/platform/socket_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace strell_core::platform {

namespace {

using socket_table::End;
using socket_table::Row;

constexpr unsigned kListenState = 10;  // TCP_LISTEN in the kernel's numbering

// One netlink socket per thread, opened on its first question and kept: a
// question is then one send and one receive, with nothing to set up.
class DiagSocket {
public:
    ~DiagSocket() { reset(); }
    int fd() {
        if (fd_ < 0) {
            fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
            // The kernel answers within the call that asks; the limit only
            // keeps a kernel that doesn't from holding the caller.
            const timeval limit{1, 0};
            if (fd_ >= 0) (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        }
        return fd_;
    }
    // After a failure, or a dump left unread: the next question starts on a
    // clean socket.
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

DiagSocket& diag_socket() {
    thread_local DiagSocket socket;
    return socket;
}

std::atomic<std::uint32_t> g_diag_sequence{0};

enum class Asked { answered, not_found, failed };

// Sends one question and reads its answers until the last, handing each
// socket the kernel describes to `seen` (which returns true to stop early).
// An exact question that finds no socket is answered "not found"; so is
// every question of a kernel without diagnostics for TCP, which is why the
// callers then read the tables.
Asked ask_kernel(const inet_diag_req_v2& question, bool dump, const std::function<bool(const inet_diag_msg&)>& seen) {
    DiagSocket& socket = diag_socket();
    const int fd = socket.fd();
    if (fd < 0) return Asked::failed;
    struct {
        nlmsghdr head;
        inet_diag_req_v2 body;
    } message{};
    message.head.nlmsg_len = sizeof message;
    message.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.head.nlmsg_flags = static_cast<__u16>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
    message.head.nlmsg_seq = ++g_diag_sequence;
    message.body = question;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
        socket.reset();
        return Asked::failed;
    }
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            socket.reset();
            return Asked::failed;
        }
        std::size_t left = static_cast<std::size_t>(got);
        for (auto* head = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(head, left); head = NLMSG_NEXT(head, left)) {
            // An answer to an earlier question, cut off before it was read.
            if (head->nlmsg_seq != message.head.nlmsg_seq) continue;
            if (head->nlmsg_type == NLMSG_DONE) return Asked::answered;
            if (head->nlmsg_type == NLMSG_ERROR) {
                const bool missing = head->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) &&
                                     static_cast<const nlmsgerr*>(NLMSG_DATA(head))->error == -ENOENT;
                return missing ? Asked::not_found : Asked::failed;
            }
            if (head->nlmsg_type != SOCK_DIAG_BY_FAMILY || head->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const bool stop = seen(*static_cast<const inet_diag_msg*>(NLMSG_DATA(head)));
            if (!dump || stop) {
                // The rest of a dump would wait in the socket for the next
                // question.
                if (dump) socket.reset();
                return Asked::answered;
            }
        }
    }
}

inet_diag_req_v2 question_for(bool v6) {
    inet_diag_req_v2 q{};
    q.sdiag_family = v6 ? AF_INET6 : AF_INET;
    q.sdiag_protocol = IPPROTO_TCP;
    q.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    q.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return q;
}

void put_end(const End& end, __be16& port, __be32 (&address)[4]) {
    port = htons(end.port);
    std::memcpy(address, end.address.data(), end.v6 ? 16 : 4);
}

// Reads the table's rows in turn, stopping when `seen` returns true; false
// when the table can't be read.
bool read_table(bool v6, const std::function<bool(const Row&)>& seen) {
    std::ifstream table(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    if (!table) return false;
    std::string line;
    while (std::getline(table, line))
        if (auto row = socket_table::read_row(line, v6); row && seen(*row)) return true;
    return true;
}

// A socket's own address or its peer's, as the tables name it; none for
// another family.
std::optional<End> end_of(const sockaddr_storage& a) {
    End end;
    if (a.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
        std::memcpy(end.address.data(), &v4.sin_addr.s_addr, 4);
        end.port = ntohs(v4.sin_port);
        return end;
    }
    if (a.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        end.v6 = true;
        std::memcpy(end.address.data(), &v6.sin6_addr, 16);
        end.port = ntohs(v6.sin6_port);
        return end;
    }
    return std::nullopt;
}

bool is_loopback(const End& end) {
    if (!end.v6) return end.address[0] == 127;
    static constexpr std::array<std::uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    static constexpr std::array<std::uint8_t, 16> kOne{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return end.address == kOne || (std::equal(kMapped.begin(), kMapped.end(), end.address.begin()) &&
                                   end.address[12] == 127);
}

// The next blank-separated word of `text` from `at`, which moves past it.
std::string_view next_table_word(std::string_view text, std::size_t& at) {
    while (at < text.size() && text[at] == ' ') ++at;
    const std::size_t start = at;
    while (at < text.size() && text[at] != ' ') ++at;
    return text.substr(start, at - start);
}

template <class N>
bool read_number(std::string_view text, N& out, int base) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:1F90": the address as the kernel prints it, each 32-bit word
// in the machine's own order, then the port.
std::optional<End> read_table_end(std::string_view text, bool v6) {
    const std::size_t digits = v6 ? 32 : 8;
    if (text.find(':') != digits) return std::nullopt;
    End end;
    end.v6 = v6;
    for (std::size_t word = 0; word < digits / 8; ++word) {
        std::uint32_t value = 0;
        if (!read_number(text.substr(word * 8, 8), value, 16)) return std::nullopt;
        std::memcpy(end.address.data() + word * 4, &value, 4);
    }
    if (!read_number(text.substr(digits + 1), end.port, 16)) return std::nullopt;
    return end;
}

}  // namespace

uid_t own_user() { return ::geteuid(); }

LocalPeer look_up_local_peer(int connected_socket) {
    sockaddr_storage ours{}, theirs{};
    socklen_t ours_len = sizeof ours, theirs_len = sizeof theirs;
    if (::getsockname(connected_socket, reinterpret_cast<sockaddr*>(&ours), &ours_len) != 0 ||
        ::getpeername(connected_socket, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0)
        return {};
    const auto local = end_of(ours), peer = end_of(theirs);
    if (!local || !peer || local->v6 != peer->v6 || !is_loopback(*peer)) return {};

    // The socket asked for is the peer's: the one whose own end is the peer
    // and whose other end is this one, looked up by exactly that.
    inet_diag_req_v2 q = question_for(peer->v6);
    q.idiag_states = ~0U;
    put_end(*peer, q.id.idiag_sport, q.id.idiag_src);
    put_end(*local, q.id.idiag_dport, q.id.idiag_dst);
    LocalPeer found;
    const auto take = [&](const inet_diag_msg& m) {
        // A socket no file holds any more has no inode.
        found = {LocalPeer::Found::yes, m.idiag_uid, m.idiag_inode != 0};
        return true;
    };
    if (ask_kernel(q, false, take) == Asked::answered) return found;
    const bool read = read_table(peer->v6, [&](const Row& row) {
        if (row.local != *peer || row.remote != *local) return false;
        found = {LocalPeer::Found::yes, row.uid, row.inode != 0};
        return true;
    });
    if (read && found.found == LocalPeer::Found::unknown) found.found = LocalPeer::Found::gone;
    return found;
}

std::optional<uid_t> listening_port_owner(std::uint16_t port) {
    std::optional<uid_t> owner;
    for (const bool v6 : {false, true}) {
        inet_diag_req_v2 q = question_for(v6);
        q.idiag_states = 1U << kListenState;
        const auto take = [&](const inet_diag_msg& m) {
            if (ntohs(m.id.idiag_sport) != port) return false;
            owner = m.idiag_uid;
            return true;
        };
        if (ask_kernel(q, true, take) != Asked::answered) {
            (void)read_table(v6, [&](const Row& row) {
                if (row.state != kListenState || row.local.port != port) return false;
                owner = row.uid;
                return true;
            });
        }
        if (owner) return owner;
    }
    return owner;
}

namespace socket_table {

//   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode
//    0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 41237 ...
std::optional<Row> read_row(std::string_view line, bool v6) {
    std::size_t at = 0;
    const std::string_view slot = next_table_word(line, at);
    if (slot.size() < 2 || slot.back() != ':') return std::nullopt;
    auto local = read_table_end(next_table_word(line, at), v6);
    auto remote = read_table_end(next_table_word(line, at), v6);
    Row row;
    if (!local || !remote || !read_number(next_table_word(line, at), row.state, 16)) return std::nullopt;
    for (int skipped = 0; skipped < 3; ++skipped) (void)next_table_word(line, at);
    unsigned long uid = 0;
    if (!read_number(next_table_word(line, at), uid, 10)) return std::nullopt;
    (void)next_table_word(line, at);  // the timeout
    if (!read_number(next_table_word(line, at), row.inode, 10)) return std::nullopt;
    row.local = *local;
    row.remote = *remote;
    row.uid = static_cast<uid_t>(uid);
    return row;
}

}  // namespace socket_table

}  // namespace strell_core::platform
