// Sends and receives that don't wait, on a connected pair of sockets.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/network.hpp"

namespace strell_core::platform {
namespace {

struct Pair {
    int a = -1, b = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a = fds[0];
        b = fds[1];
    }
    ~Pair() {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    }
};

std::string read_all_there(int fd) {
    std::string out;
    char buf[8192];
    for (;;) {
        const ReceivedNow got = receive_without_waiting(fd, buf, sizeof buf, false);
        if (got.error != 0 || got.bytes == 0) return out;
        out.append(buf, got.bytes);
    }
}

// Pieces go out in order, as one stream of bytes, whether they are few and
// small (joined into one buffer) or many and large; no more than four go.
TEST(SendWithoutWaiting, PiecesGoInOrderWhateverTheirSizes) {
    const std::string big(5000, 'b'), edge(4096 - 3, 'e');
    struct Case {
        const char* what;
        std::vector<std::string_view> pieces;
        std::string sent;
    };
    const Case cases[] = {
        {"one piece", {"head"}, "head"},
        {"one large piece", {big}, big},
        {"a head and a body", {"HTTP/1.1 200 OK\r\n\r\n", "{}"}, "HTTP/1.1 200 OK\r\n\r\n{}"},
        {"an empty piece among them", {"a", "", "c"}, "ac"},
        {"just the joined size", {"abc", edge}, "abc" + edge},
        {"past the joined size", {"head", big}, "head" + big},
        {"five pieces", {"1", "2", "3", "4", "5"}, "1234"},
        {"nothing", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        const std::optional<std::size_t> taken = send_without_waiting(p.a, c.pieces);
        ASSERT_TRUE(taken);
        EXPECT_EQ(*taken, c.sent.size());
        EXPECT_EQ(read_all_there(p.b), c.sent);
    }
}

TEST(SendWithoutWaiting, NoRoomIsNothingTakenAndAClosedPeerIsABreak) {
    Pair p;
    const std::string piece(1024, 'x');
    const std::string_view two[] = {piece, piece};
    std::size_t sent = 0;
    for (int i = 0; i < 100000; ++i) {
        const std::optional<std::size_t> taken = send_without_waiting(p.a, two);
        ASSERT_TRUE(taken);
        if (*taken == 0) break;
        sent += *taken;
    }
    EXPECT_GT(sent, 0u);
    EXPECT_EQ(send_without_waiting(p.a, two), std::optional<std::size_t>(0));
    EXPECT_EQ(read_all_there(p.b).size(), sent);
    ::close(p.b);
    p.b = -1;
    EXPECT_FALSE(send_without_waiting(p.a, two));
}

// A peek leaves what it saw for the next receive; nothing there yet is
// EAGAIN, and the end of the stream is no bytes and no error.
TEST(ReceiveWithoutWaiting, APeekLeavesTheBytesThere) {
    Pair p;
    char c = 0;
    EXPECT_EQ(receive_without_waiting(p.b, &c, 1, true).error, EAGAIN);
    ASSERT_EQ(::write(p.a, "xy", 2), 2);
    const ReceivedNow peeked = receive_without_waiting(p.b, &c, 1, true);
    EXPECT_EQ(peeked.bytes, 1u);
    EXPECT_EQ(peeked.error, 0);
    EXPECT_FALSE(peeked.emptied);
    EXPECT_EQ(c, 'x');
    EXPECT_EQ(read_all_there(p.b), "xy");
    ::close(p.a);
    p.a = -1;
    const ReceivedNow ended = receive_without_waiting(p.b, &c, 1, true);
    EXPECT_EQ(ended.bytes, 0u);
    EXPECT_EQ(ended.error, 0);
}

}  // namespace
}  // namespace strell_core::platform
