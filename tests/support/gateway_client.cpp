/*
 * Speaks HTTP/1.1 over one blocking socket and finds free ports for test servers. Received bytes
 * go through fill() into buffer_, and read_reply() cuts one reply at a time off its front, so
 * surplus bytes wait there for the next call. send() queues each method in methods_ and
 * read_reply() takes it back, because the framing of a reply depends on the request it answers;
 * replies must therefore be read in the order of the requests. Waiting is bounded by a Deadline
 * that is handed down to fill().
 */
#include "tests/support/gateway_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <strings.h>

namespace strell_test_support {

namespace {

bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

const std::string* HttpReply::header(std::string_view name) const {
    // The pointer leads into this reply's own headers, so it is good only while the reply lives
    // and its header list is unchanged.
    for (const auto& [n, v] : headers)
        if (iequal(n, name)) return &v;
    return nullptr;
}

std::vector<std::string> HttpReply::header_lines() const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) out.push_back(n + ": " + v);
    return out;
}

GatewayClient::GatewayClient(std::uint16_t port, std::string host) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    // A failed connect leaves fd_ at -1. In that state send_raw() does nothing and fill() reports
    // Ended, so later calls never touch the closed descriptor.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // Without TCP_NODELAY the kernel may hold back a small write until earlier data is
    // acknowledged, which would delay tests that send a request in pieces.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

GatewayClient::~GatewayClient() { close(); }

GatewayClient::GatewayClient(GatewayClient&& other) noexcept
    : fd_(other.fd_), methods_(std::move(other.methods_)), port_(other.port_), buffer_(std::move(other.buffer_)) {
    // The moved-from client must give up the descriptor, or its destructor would close the
    // connection under the new owner.
    other.fd_ = -1;
}

void GatewayClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void GatewayClient::finish_sending() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void GatewayClient::send_raw(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
        // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error return; a SIGPIPE would end the whole test program.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void GatewayClient::send(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
    std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    bool has_host = false;
    for (const auto& [n, v] : headers) {
        // A caller's own Host, in any letter case, suppresses the default one, so a test can send
        // a foreign host name without sending two.
        if (iequal(n, "host")) has_host = true;
        text += n + ": " + v + "\r\n";
    }
    if (!has_host) text += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n";
    text += body;
    // Only requests made here are queued. One written with send_raw() leaves no entry, so its
    // reply is framed as if the method weren't HEAD.
    methods_.emplace_back(method);
    send_raw(text);
}

GatewayClient::Fill GatewayClient::fill(const Deadline& deadline) {
    if (fd_ < 0) return Fill::Ended;
    const auto left = deadline.left();
    pollfd p{fd_, POLLIN, 0};
    // A spent deadline returns before poll(), since a negative timeout would make poll() wait
    // without end.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return Fill::TimedOut;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return Fill::Ended;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return Fill::Data;
}

bool GatewayClient::received(std::string_view what, std::chrono::milliseconds limit) {
    const Deadline deadline(limit);
    // The buffer is searched before the first read, so bytes left from an earlier call count.
    // Nothing is removed from it.
    while (buffer_.find(what) == std::string::npos)
        if (fill(deadline) != Fill::Data) return buffer_.find(what) != std::string::npos;
    return true;
}

std::optional<HttpReply> GatewayClient::read_reply(std::chrono::milliseconds limit) {
    // One deadline covers head and body together; a reply that trickles in doesn't get the limit
    // anew for each piece.
    const Deadline deadline(limit);
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos)
        if (fill(deadline) != Fill::Data) return std::nullopt;
    HttpReply reply;
    const std::string head = buffer_.substr(0, head_end);
    // The head is gone from the buffer from here on, so if the body then times out, a second call
    // can't take up this reply again.
    buffer_.erase(0, head_end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    // Anything else is the rest of an earlier reply, read as this one's start.
    if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.") || !std::isdigit(static_cast<unsigned char>(status_line[9])))
        return std::nullopt;
    // In "HTTP/1.1 200 OK" the code starts at index 9 and ends at 11, which is why a status line
    // needs at least 12 characters.
    reply.status = std::stoi(status_line.substr(9, 3));
    // The head was cut before its blank line, so the last header line has no CRLF of its own:
    // line_end becomes npos there, which both takes the rest of the text and ends the loop.
    while (line_end != std::string::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const std::size_t colon = line.find(':');
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        reply.headers.emplace_back(line.substr(0, colon), value);
    }
    // Returns before methods_ is touched: a 100 followed by a 200 answers one request, and the
    // final reply still needs its method.
    if (reply.status < 200) return reply;  // an interim reply: the final one follows
    std::string method;
    if (!methods_.empty()) {
        method = std::move(methods_.front());
        methods_.pop_front();
    }
    // These replies end at the head even if they carry a Content-Length; waiting for that body
    // would run into the limit.
    if (method == "HEAD" || reply.status == 204 || reply.status == 304) return reply;
    if (const std::string* te = reply.header("transfer-encoding"); te && iequal(*te, "chunked")) {
        for (;;) {
            std::size_t eol;
            while ((eol = buffer_.find("\r\n")) == std::string::npos)
                if (fill(deadline) != Fill::Data) return std::nullopt;
            const std::size_t size = std::stoul(buffer_.substr(0, eol), nullptr, 16);
            // Waits for size line, data and closing CRLF together. For "5\r\nhello\r\n" eol is 1
            // and size 5, so 10 bytes are needed and the data starts at index 3. The last chunk,
            // "0\r\n\r\n", takes 5 bytes and adds nothing.
            while (buffer_.size() < eol + 2 + size + 2)
                if (fill(deadline) != Fill::Data) return std::nullopt;
            reply.body.append(buffer_, eol + 2, size);
            buffer_.erase(0, eol + 2 + size + 2);
            if (size == 0) return reply;
        }
    }
    const std::string* length = reply.header("content-length");
    if (!length) {
        // Close-delimited: the body is everything until the server closes.
        for (;;) {
            const Fill got = fill(deadline);
            if (got == Fill::TimedOut) return std::nullopt;
            if (got == Fill::Ended) break;
        }
        reply.body = std::move(buffer_);
        buffer_.clear();
        return reply;
    }
    const std::size_t want = std::stoul(*length);
    // Bytes beyond the stated length stay in buffer_ as the start of the next reply.
    while (buffer_.size() < want)
        if (fill(deadline) != Fill::Data) return std::nullopt;
    reply.body = buffer_.substr(0, want);
    buffer_.erase(0, want);
    return reply;
}

std::optional<HttpReply> GatewayClient::request(std::string_view method, std::string_view target,
                                                const std::vector<std::pair<std::string, std::string>>& headers,
                                                std::string_view body) {
    send(method, target, headers, body);
    return read_reply();
}

bool GatewayClient::closed_by_server(std::chrono::milliseconds limit) {
    if (fd_ < 0) return true;
    const Deadline deadline(limit);
    for (;;) {
        const auto left = deadline.left();
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // A reset counts as closed too: the kernel sends one when the server closes with unread
        // input.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        // Data that arrives before the close is kept, so read_reply() and unread() can still get
        // at it afterwards.
        if (n > 0) buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

namespace {

// Binds `port` on loopback (0: one the system hands out) and leaves one
// connection in TIME_WAIT on its side: for a minute the system gives the port
// to no other bind of port 0 and to no outgoing connection (tests in parallel
// make plenty of both), while a listener that asks for it by number with
// SO_REUSEADDR, as every server here does, still gets it. 0 when the port
// couldn't be bound.
std::uint16_t reserve_tcp_port(std::uint16_t port) {
    const int on = 1;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    (void)::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    // getsockname() writes the port actually bound into addr; with port 0 that is the only way to
    // learn it, and both the connect below and the return value use it.
    const bool listening = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                           ::listen(listener, 1) == 0 &&
                           ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    if (listening) {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            // The accepted side closes first, so the TIME_WAIT is on the port.
            if (accepted >= 0) ::close(accepted);
            // Blocks until the accepted side's end of stream arrives, so the client can't close
            // first and take the TIME_WAIT onto its own port.
            char byte;
            (void)!::read(client, &byte, 1);
        }
        ::close(client);
    }
    ::close(listener);
    return listening ? ntohs(addr.sin_port) : 0;
}

}  // namespace

std::uint16_t free_tcp_port() { return reserve_tcp_port(0); }

std::uint16_t free_tcp_ports(unsigned count) {
    std::uint16_t first = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        first = free_tcp_port();
        unsigned reserved = 1;
        // Tries the ports after the first by number. For count 3 and first 40000 it needs 40001
        // and 40002; if 40002 can't be bound, reserved stays at 2 and a new first port is drawn.
        // The 65535 check keeps the cast from wrapping round to low ports.
        while (reserved < count && first + reserved <= 65535 &&
               reserve_tcp_port(static_cast<std::uint16_t>(first + reserved)) != 0)
            ++reserved;
        if (reserved == count) break;
    }
    return first;
}

}  // namespace strell_test_support
