/*
 * Asks which user owns the other end of a loopback connection or a listening port, and checks the
 * reader for rows of the kernel's socket tables. A client connects to a listener from
 * listen_on_loopback, then peer_of_accepted takes the connection and looks up its peer. For
 * another user's sockets a forked child switches user, and two pipes set the order: the child
 * reports that it is ready, the parent looks, then the parent lets it go.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "core/platform/socket_owner.hpp"

namespace strell_core::platform {
namespace {

// A user that owns nothing here: the one a child switches to.
constexpr uid_t kOtherUser = 65534;

// Closes its descriptor at the end of its scope. Code that closes it earlier by hand must set fd
// to -1, or the destructor would close a number that may belong to something else by then.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A listener on a free port of 127.0.0.1.
Fd listen_on_loopback(std::uint16_t& port) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The zeroed address leaves the port at 0, which has the kernel pick a free one; getsockname
    // reads back below which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(s.fd, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return s;
}

// What the kernel says of the peer of a connection accepted on `listener`,
// asked as a gateway asks.
LocalPeer peer_of_accepted(int listener, Fd* keep = nullptr) {
    Fd accepted(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    LocalPeer peer = look_up_local_peer(accepted.fd);
    // The caller's old value goes into accepted in exchange, so its destructor closes that one and
    // the connection stays open. Without keep the connection closes on return.
    if (keep) std::swap(keep->fd, accepted.fd);
    return peer;
}

// Runs `act` in a child process as kOtherUser; the child waits on `hold`
// until the parent has looked, so that its sockets stand meanwhile.
template <class Act>
pid_t as_other_user(int ready_out, int hold_in, Act act) {
    const pid_t pid = ::fork();
    // The child leaves only through _exit and so never runs on into its copy of the test program.
    // Its code is 3 if the switch of user failed, 4 if act did and 0 otherwise.
    if (pid == 0) {
        // Group before user: once the user is no longer root, changing the group would be refused.
        if (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 || ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
            ::_exit(3);
        const bool done = act();
        char c = done ? '1' : '0';
        (void)!::write(ready_out, &c, 1);
        (void)!::read(hold_in, &c, 1);
        ::_exit(done ? 0 : 4);
    }
    return pid;
}

TEST(SocketOwner, ALoopbackConnectionOfThisProgramIsItsOwnUsers) {
    std::uint16_t port = 0;
    Fd listener = listen_on_loopback(port);
    Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the connection for a listening socket before anyone accepts it, so one
    // thread can connect first and accept afterwards.
    ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    Fd accepted(-1);
    const LocalPeer peer = peer_of_accepted(listener.fd, &accepted);
    EXPECT_EQ(peer.found, LocalPeer::Found::yes);
    EXPECT_EQ(peer.owner, own_user());
    EXPECT_TRUE(peer.held);
    EXPECT_EQ(listening_port_owner(port), own_user());

    // Closed by its program: no file holds it, then, once its end is
    // acknowledged, it is gone.
    ::close(client.fd);
    client.fd = -1;
    const LocalPeer closed = look_up_local_peer(accepted.fd);
    // Which of the two states is seen depends on timing, so either one passes.
    EXPECT_TRUE(closed.found == LocalPeer::Found::gone || !closed.held);
    ::close(accepted.fd);
    accepted.fd = -1;
}

TEST(SocketOwner, AnotherUsersConnectionAndListenerAreTheirs) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    std::uint16_t port = 0;
    Fd listener = listen_on_loopback(port);
    int ready[2], hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    // A port free a moment ago, for the other user's listener.
    std::uint16_t their_port = 0;
    { Fd probe = listen_on_loopback(their_port); }
    // The lambda runs in the child after the switch, so both sockets are created by the other
    // user. They are plain numbers that nothing closes early; they stand until the child exits.
    const pid_t child = as_other_user(ready[1], hold[0], [&] {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int l = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at = to;
        at.sin_port = htons(their_port);
        return ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
               ::bind(l, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(l, 1) == 0;
    });
    char c = 0;
    // Blocks until the child has connected and is listening; looking any earlier would race with
    // it.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, '1');
    const LocalPeer theirs = peer_of_accepted(listener.fd);
    EXPECT_EQ(theirs.found, LocalPeer::Found::yes);
    EXPECT_EQ(theirs.owner, kOtherUser);
    EXPECT_EQ(listening_port_owner(their_port), kOtherUser);
    (void)!::write(hold[1], "x", 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child has ended once waitpid returns, so its sockets are closed before the last check
    // asks about the port again.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int fd : {ready[0], ready[1], hold[0], hold[1]}) ::close(fd);
    // Gone with its program: nobody listens there now.
    EXPECT_EQ(listening_port_owner(their_port), std::nullopt);
}

TEST(SocketOwner, TableRowsReadAsTheKernelPrintsThem) {
    using socket_table::read_row;
    // The address is printed as one 32-bit word in the machine's byte order, so on a little-endian
    // machine 0100007F is 127.0.0.1. The port is plain hex: 1FA4 is 8100.
    const auto row = read_row(
        "   3: 0100007F:1FA4 0100007F:D6E2 01 00000000:00000000 00:00000000 00000000  1000        0 41237 1 "
        "0000000000000000 20 4 30 10 -1",
        false);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->local.address[0], 127);
    EXPECT_EQ(row->local.address[3], 1);
    EXPECT_EQ(row->local.port, 0x1FA4);
    EXPECT_EQ(row->remote.port, 0xD6E2);
    EXPECT_EQ(row->state, 1u);
    EXPECT_EQ(row->uid, 1000u);
    EXPECT_EQ(row->inode, 41237u);

    // An IPv6 address is four such words, each turned round by itself: the last one, 01000000,
    // gives the bytes 0, 0, 0, 1. The state is hex as well, so 0A reads as 10.
    const auto v6 = read_row(
        "   0: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000     0        0 9001 1 0000000000000000 100 0 0 10 0",
        true);
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->local.address[15], 1);  // ::1
    EXPECT_EQ(v6->state, 10u);
    EXPECT_EQ(v6->uid, 0u);
    EXPECT_EQ(v6->inode, 9001u);

    // The table's heading, a row cut short, an address of two digits where eight belong, and an
    // empty line.
    for (const char* line : {"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid",
                             "   3: 0100007F:1FA4", "   3: 7F:1FA4 0100007F:D6E2 01 0:0 0:0 0 1000 0 1", ""})
        EXPECT_FALSE(read_row(line, false)) << line;
}

}  // namespace
}  // namespace strell_core::platform
