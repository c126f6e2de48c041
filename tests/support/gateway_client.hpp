#pragma once
// A small HTTP/1.1 client for talking to the gateway in tests: whole
// requests or raw bytes over one blocking loopback connection, and replies
// read with their Content-Length, chunked or close-delimited framing (the
// reply to a HEAD sent with send() ends at its header block).

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/patience.hpp"

namespace strell_test_support {

struct HttpReply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::string body;

    // The first value of the header (names compared in any case), or nullptr.
    const std::string* header(std::string_view name) const;
    // "name: value" lines in order, for comparing whole header sets.
    std::vector<std::string> header_lines() const;
};

class GatewayClient {
public:
    // Connects at once; connected() tells whether it worked.
    explicit GatewayClient(std::uint16_t port, std::string host = "127.0.0.1");
    ~GatewayClient();
    GatewayClient(GatewayClient&& other) noexcept;
    GatewayClient(const GatewayClient&) = delete;
    GatewayClient& operator=(const GatewayClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    void send_raw(std::string_view bytes);
    // Closes the sending half: the server reads the end of the stream.
    void finish_sending();
    // A request with Host and, when there is a body, Content-Length added.
    void send(std::string_view method, std::string_view target,
              const std::vector<std::pair<std::string, std::string>>& headers = {}, std::string_view body = {});
    std::optional<HttpReply> read_reply(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Reads until the bytes received and not yet taken by read_reply hold
    // `what` (true) or the limit passes; read_reply then parses them still.
    bool received(std::string_view what, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // What has arrived and read_reply hasn't taken yet.
    const std::string& unread() const { return buffer_; }
    std::optional<HttpReply> request(std::string_view method, std::string_view target,
                                     const std::vector<std::pair<std::string, std::string>>& headers = {},
                                     std::string_view body = {});
    // True once the server has closed the connection (a read gives end of
    // stream or a reset) within the limit.
    bool closed_by_server(std::chrono::milliseconds limit = std::chrono::seconds(10));
    void close();

private:
    enum class Fill { Data, Ended, TimedOut };
    Fill fill(const Deadline& deadline);
    int fd_ = -1;
    std::deque<std::string> methods_;  // of the requests sent with send(), not yet answered
    std::uint16_t port_;
    std::string buffer_;
};

// A TCP port on 127.0.0.1 that was free a moment ago and that, for a minute,
// the system gives to nobody who doesn't ask for it by number.
std::uint16_t free_tcp_port();
// The first of `count` such ports in a row, for servers that count up from a
// base port.
std::uint16_t free_tcp_ports(unsigned count);

}  // namespace strell_test_support
