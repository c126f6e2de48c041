#pragma once
// What this computer's kernel says of a TCP socket of another program here:
// the other end of a connection made over loopback (who owns it, and
// whether its program still holds it), or a listener on a port (who owns
// it). Asked of the kernel's socket diagnostics (NETLINK_SOCK_DIAG) for the
// one socket concerned, on a netlink socket each thread keeps, or read from
// its socket tables in /proc/net when the kernel has no diagnostics for TCP.
// Nothing is sent to the other program to find out.
//
// The gateway asks once per accepted loopback connection who made it, so
// that it serves only the programs of the user it runs as, and while a
// client that half-closed waits for its reply whether it is still there;
// the agent's start asks who holds the port it wants.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace strell_core::platform {

// The socket at the other end of a local connection.
struct LocalPeer {
    enum class Found : std::uint8_t {
        yes,      // the socket is there: `owner` and `held` tell of it
        gone,     // no such socket any more: its end was closed and acknowledged
        unknown,  // the peer is elsewhere, or neither source can be read
    };
    Found found = Found::unknown;
    uid_t owner = 0;
    // A process still holds it open, if only for reading (a half-close);
    // false once its program has closed it and it lingers until its end is
    // acknowledged.
    bool held = false;
};

// For a connected TCP socket of this program: the socket at its other end,
// when that end is a loopback address of this computer.
LocalPeer look_up_local_peer(int connected_socket);

// The user of a socket that listens on `port` of any address of this
// computer, IPv4 or IPv6; none when nothing listens there or neither source
// can be read. One listener is enough to tell: only its owner's programs
// could bind the port again beside it.
std::optional<uid_t> listening_port_owner(std::uint16_t port);

// The user this program runs as, whose programs its listeners serve.
uid_t own_user();

namespace socket_table {
// One end of a connection as the tables show it.
struct End {
    bool v6 = false;
    std::array<std::uint8_t, 16> address{};  // network order; IPv4 in the first four bytes
    std::uint16_t port = 0;
    friend bool operator==(const End&, const End&) = default;
};
// One line of /proc/net/tcp or tcp6.
struct Row {
    End local;
    End remote;
    unsigned state = 0;  // the kernel's TCP state; 10 is LISTEN
    uid_t uid = 0;
    unsigned long inode = 0;  // 0 once no file holds the socket
};
// The row of one line of the table's text; none for the heading line or a
// line that doesn't read as one.
std::optional<Row> read_row(std::string_view line, bool v6);
}  // namespace socket_table

}  // namespace strell_core::platform
