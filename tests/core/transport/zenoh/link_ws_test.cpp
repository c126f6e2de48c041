// The ws/ link against a websocket server written out byte by byte: the
// upgrade it checks, masked frames out, and pings, fragmented messages and
// the closing handshake in.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>

#include <functional>
#include <optional>
#include <thread>

#include "core/transport/zenoh/link.hpp"
#include "tests/core/transport/zenoh/session_fixture.hpp"

namespace strell_core::transport::zenoh {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using WsLinkTest = session_testing::SessionTest;

// Derives the Sec-WebSocket-Accept value of RFC 6455: the base64 form of the SHA-1 over the
// client's key followed by a fixed GUID. The header name is matched in exactly this spelling; a
// request without it gives an empty string, and the answer built from it then carries an empty
// value.
std::string accept_for(const std::string& request) {
    const std::string marker = "Sec-WebSocket-Key: ";
    const auto at = request.find(marker);
    if (at == std::string::npos) return "";
    // The search for the line end starts at the header itself, so the line ends of earlier headers
    // are passed over.
    const std::string key = request.substr(at + marker.size(), request.find("\r\n", at) - at - marker.size());
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
    // SHA-1 gives 20 bytes, so this reserves 4 * (22 / 3) + 1 = 29: 28 base64 characters and the
    // NUL that EVP_EncodeBlock writes after them. The resize to its return value, 28, drops the
    // NUL again.
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(len)));
    return out;
}

// One connection on a loopback listener, served on its own thread by `serve`.
class FakeServer {
public:
    // Port 0 lets the system pick a free port. The acceptor listens before the thread starts, so a
    // client may connect as soon as the constructor returns, even if accept has not been reached.
    template <class F>
    explicit FakeServer(F serve) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        // The thread keeps `this`, so the object must stay where it was built. `serve` is copied
        // into the thread, but what it captures by reference must outlive the join.
        thread_ = std::thread([this, serve] {
            tcp::socket s(io_);
            acceptor_.accept(s);
            std::string request;
            asio::read_until(s, asio::dynamic_buffer(request), "\r\n\r\n");
            serve(s, request);
        });
    }
    // Waits until a client has connected and `serve` has returned. After that, what `serve` wrote
    // through its references can be read without a lock.
    ~FakeServer() { thread_.join(); }
    std::string endpoint() const { return "ws/127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

private:
    // Declared ahead of the acceptor that is built on it. Nobody runs this context, since the
    // server uses blocking calls throughout.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

std::string upgrade_answer(const std::string& request) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           accept_for(request) + "\r\n\r\n";
}

// A client frame: opcode and unmasked payload; EXPECTs the mask bit.
std::pair<std::uint8_t, std::string> read_client_frame(tcp::socket& s) {
    std::uint8_t head[2];
    asio::read(s, asio::buffer(head));
    EXPECT_TRUE(head[0] & 0x80) << "FIN";
    EXPECT_TRUE(head[1] & 0x80) << "a client masks every frame";
    std::size_t len = head[1] & 0x7f;
    // Lengths up to 125 fit the seven bits; 126 announces two more bytes, high byte first. The
    // 300-byte batch arrives as 01 2c, and (1 << 8) | 44 is 300. The 64-bit form is not read here,
    // so payloads must stay below 65536 bytes.
    if (len == 126) {
        std::uint8_t ext[2];
        asio::read(s, asio::buffer(ext));
        len = (std::size_t(ext[0]) << 8) | ext[1];
    }
    std::uint8_t mask[4];
    asio::read(s, asio::buffer(mask));
    std::string payload(len, '\0');
    asio::read(s, asio::buffer(payload));
    for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    // The low four bits are the opcode: a first byte of 0x82 is FIN with opcode 2, binary.
    return {static_cast<std::uint8_t>(head[0] & 0x0f), payload};
}

using Result = boost::system::error_code;

TEST_F(WsLinkTest, FramesBothWays) {
    std::string request;
    std::pair<std::uint8_t, std::string> pong, batch, close_reply;
    const std::string big(300, 'z');  // takes the 16-bit length
    // The optional lets the test end the server early with reset(), and std::in_place builds it at
    // its final address, which its thread holds on to.
    std::optional<FakeServer> server(std::in_place, [&](tcp::socket& s, const std::string& req) {
        request = req;
        // The answer and the first frames in one write: the client must
        // keep what it read past the answer's end.
        std::string out = upgrade_answer(req);
        out += std::string("\x89\x02" "hi", 4);  // ping "hi"
        // The literal is split because a and b are hex digits: written together, they would be
        // taken into the \x02 escape.
        out += std::string("\x02\x02" "ab", 4);  // binary, not final
        out += std::string("\x80\x02" "cd", 4);  // continuation, final
        asio::write(s, asio::buffer(out));
        // The order is part of the check: the pong must leave while the client is still receiving,
        // ahead of the batch that the test sends afterwards.
        pong = read_client_frame(s);
        batch = read_client_frame(s);
        const std::string close_frame("\x88\x02\x03\xe8", 4);  // close, status 1000
        asio::write(s, asio::buffer(close_frame));
        close_reply = read_client_frame(s);
    });
    auto ep = parse_endpoint(server->endpoint());
    ASSERT_TRUE(ep);
    auto link = run([&] { return connect_link(ioc_.get_executor(), *ep, LinkOptions{}); });
    ASSERT_TRUE(link) << link.error();
    Link& l = **link;

    Bytes got;
    // One receive has to step over the ping and join both fragments. The return type is spelled
    // out because the lambda is itself a coroutine.
    const Result first = run([&]() -> asio::awaitable<Result> { co_return co_await l.receive(got); });
    EXPECT_FALSE(first) << first.message();
    EXPECT_EQ(std::string(got.begin(), got.end()), "abcd");
    const Bytes out(big.begin(), big.end());
    const Result sent = run([&]() -> asio::awaitable<Result> { co_return co_await l.send(out); });
    EXPECT_FALSE(sent) << sent.message();
    const Result closed = run([&]() -> asio::awaitable<Result> { co_return co_await l.receive(got); });
    EXPECT_EQ(closed.message(), "the router closed the websocket");
    // Joins the server's thread, so the captured request and frames are complete before they are
    // compared.
    server.reset();

    EXPECT_EQ(request.substr(0, 16), "GET / HTTP/1.1\r\n");
    EXPECT_NE(request.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos) << request;
    EXPECT_EQ(pong, std::make_pair(std::uint8_t{0xa}, std::string("hi")));
    EXPECT_EQ(batch, std::make_pair(std::uint8_t{0x2}, big));
    EXPECT_EQ(close_reply, std::make_pair(std::uint8_t{0x8}, std::string("\x03\xe8", 2)));
    l.close();
}

TEST_F(WsLinkTest, AnswersThatDoNotOpenAWebsocket) {
    struct Case {
        std::function<std::string(const std::string&)> answer;
        std::string error;
    };
    const Case cases[] = {
        {[](const std::string&) { return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"); },
         "websocket handshake failed: the router answered HTTP/1.1 404 Not Found"},
        {[](const std::string&) {
             // A fixed value that does not depend on the key in this request, so only the
             // comparison of the accept value can fail.
             return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
         },
         "websocket handshake failed: the router's Sec-WebSocket-Accept does not match"},
        {[](const std::string& req) {
             std::string a = upgrade_answer(req);
             // Two characters before the end is just ahead of the blank line's CRLF, so the header
             // joins the others. The accept value stays right, which leaves the extension as the
             // only reason to refuse.
             return a.insert(a.size() - 2, "Sec-WebSocket-Extensions: permessage-deflate\r\n");
         },
         "websocket handshake failed: the router chose an extension not offered"},
    };
    for (const auto& c : cases) {
        std::optional<FakeServer> server(std::in_place, [&](tcp::socket& s, const std::string& req) {
            asio::write(s, asio::buffer(c.answer(req)));
            boost::system::error_code ec;
            std::uint8_t rest[1];
            // Holds the connection open so that the client fails on the answer and not on a lost
            // link. The error code overload is needed because an exception leaving this thread
            // would end the process.
            asio::read(s, asio::buffer(rest), ec);  // until the client lets go
        });
        auto ep = parse_endpoint(server->endpoint());
        ASSERT_TRUE(ep);
        auto link = run([&] { return connect_link(ioc_.get_executor(), *ep, LinkOptions{}); });
        ASSERT_FALSE(link);
        EXPECT_EQ(link.error(), server->endpoint() + ": " + c.error);
        server.reset();
    }
}

}  // namespace
}  // namespace strell_core::transport::zenoh
