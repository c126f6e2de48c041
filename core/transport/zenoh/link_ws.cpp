// ws/ links: a websocket client (RFC 6455) over TCP, one binary message per
// batch. Written on plain Asio: Beast's websocket handshake alone takes
// longer to compile than a source file may. The test router's side is Beast,
// so this client is checked against an independent implementation.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cctype>

#include "core/runtime/semaphore.hpp"
#include "core/transport/zenoh/link.hpp"

namespace strell_core::transport::zenoh {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Batches are at most 64 KiB; a message beyond this is not one of them.
constexpr std::size_t kMaxMessage = std::size_t{1} << 20;
// Upper bound on what is read while looking for the end of the response head; a longer head fails
// the handshake.
constexpr std::size_t kMaxResponseHead = 8192;
// The fixed text RFC 6455 has the server append to the client's key before hashing.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

namespace op {
constexpr std::uint8_t kContinuation = 0x0;
constexpr std::uint8_t kText = 0x1;
constexpr std::uint8_t kBinary = 0x2;
// From here on the opcodes have bit 0x8 set, which marks control frames; receive() tests that bit.
constexpr std::uint8_t kClose = 0x8;
constexpr std::uint8_t kPing = 0x9;
constexpr std::uint8_t kPong = 0xa;
}  // namespace op

// Values start at 1 because an error_code with value 0 reads as success.
enum class WsError { malformed = 1, too_large, closed, no_random };

class WsCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "websocket"; }
    std::string message(int e) const override {
        switch (static_cast<WsError>(e)) {
            case WsError::malformed: return "malformed websocket frame from the router";
            case WsError::too_large: return "websocket message larger than a batch can be";
            case WsError::closed: return "the router closed the websocket";
            case WsError::no_random: return "no random bytes for the websocket mask";
        }
        return "websocket error";
    }
};

// Error categories are compared by address, so one static instance serves every error_code made
// here and outlives them.
error_code make_error(WsError e) {
    static const WsCategory category;
    return {static_cast<int>(e), category};
}

std::string base64(std::span<const std::uint8_t> bytes) {
    // Base64 writes 4 characters for each 3 bytes begun: 16 bytes give 4 * ((16 + 2) / 3) = 24.
    // EVP_EncodeBlock also writes a closing zero, which lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// What the server must answer in Sec-WebSocket-Accept for our key.
std::string accept_value(std::string_view key) {
    // The key is hashed as the base64 text that was sent, not as the bytes behind it.
    const std::string text = std::string(key) + std::string(kAcceptGuid);
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha1(), nullptr);
    // SHA-1 gives 20 bytes, so the expected answer is 28 characters long.
    return base64(std::span<const std::uint8_t>(digest.data(), len));
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // The casts to unsigned char matter, since std::tolower is undefined for negative values other
    // than EOF.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The value of a header in a response head (status line first), or nullopt.
std::optional<std::string_view> header_value(std::string_view head, std::string_view name) {
    // pos stands on the line break before the next header, so the status line is skipped. The loop
    // ends at the break that closes the head or when no further break is found; the first header
    // with a matching name wins.
    std::size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos && pos + 2 < head.size()) {
        const std::size_t start = pos + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && iequals(trim(line.substr(0, colon)), name))
            return trim(line.substr(colon + 1));
        pos = end;
    }
    return std::nullopt;
}

// Whether a comma-separated header value holds `token` (any case).
bool has_token(std::string_view value, std::string_view token) {
    // Looks at one item per turn: for "keep-alive, Upgrade" the first item fails, the second is
    // trimmed and matches "upgrade".
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        if (iequals(trim(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// Why a response does not open the websocket, or nullopt when it does.
std::optional<std::string> refusal(std::string_view head, std::string_view key) {
    const std::string_view status = head.substr(0, head.find("\r\n"));
    // Twelve characters cover the version and the status code; the reason phrase after them may be
    // anything.
    if (status.substr(0, 12) != "HTTP/1.1 101") return "the router answered " + std::string(status);
    auto upgrade = header_value(head, "Upgrade");
    auto connection = header_value(head, "Connection");
    if (!upgrade || !iequals(*upgrade, "websocket") || !connection || !has_token(*connection, "upgrade"))
        return std::string("the router's answer is not a websocket upgrade");
    auto accept = header_value(head, "Sec-WebSocket-Accept");
    // Compared exactly, unlike the header values above, because upper and lower case differ in
    // base64.
    if (!accept || *accept != accept_value(key)) return std::string("the router's Sec-WebSocket-Accept does not match");
    if (header_value(head, "Sec-WebSocket-Extensions")) return std::string("the router chose an extension not offered");
    return std::nullopt;
}

// An open websocket. Reading belongs to receive(), which also answers pings and closes, so the
// socket can have a writer inside receive() while send() is called; write_lock_ keeps their frames
// apart.
class WsLink final : public Link {
public:
    WsLink(tcp::socket s, std::string early) : socket_(std::move(s)), in_(early.begin(), early.end()), write_lock_(1) {}

    asio::awaitable<error_code> send(std::span<const std::uint8_t> batch) override {
        co_return co_await write_frame(op::kBinary, batch);
    }

    // Gathers frames until one with the final bit completes a message. Control frames may arrive
    // between the fragments of a message and leave it untouched. The caller's batch is set only
    // when a whole message is there, and any error returned ends what was gathered.
    asio::awaitable<error_code> receive(Bytes& batch) override {
        Bytes message;
        bool in_message = false;
        for (;;) {
            std::array<std::uint8_t, 2> head{};
            error_code ec = co_await read_exactly(head.data(), head.size());
            if (ec) co_return ec;
            const bool fin = head[0] & 0x80;
            const std::uint8_t code = head[0] & 0x0f;
            // No extension was agreed, so the reserved bits stay clear; a
            // server never masks.
            if ((head[0] & 0x70) != 0 || (head[1] & 0x80) != 0) co_return make_error(WsError::malformed);
            std::uint64_t len = head[1] & 0x7f;
            // Lengths up to 125 stand in the second byte itself; 126 announces two more length
            // bytes and 127 eight, highest byte first. Extra bytes 0x01 0x2c give 1 * 256 + 44 =
            // 300.
            if (len >= 126) {
                std::array<std::uint8_t, 8> ext{};
                const std::size_t n = len == 126 ? 2 : 8;
                ec = co_await read_exactly(ext.data(), n);
                if (ec) co_return ec;
                len = 0;
                for (std::size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
            }
            const bool control = code & 0x8;
            // RFC 6455 forbids fragmented control frames and control payloads above 125 bytes.
            if (control && (!fin || len > 125)) co_return make_error(WsError::malformed);
            // Checked before the payload is allocated. Written as a subtraction because len can be
            // close to 2^64 and a sum could wrap; message.size() stays within kMaxMessage since
            // each part passed this check. With 1,000,000 bytes gathered, 48,576 more are
            // accepted.
            if (len > kMaxMessage - message.size()) co_return make_error(WsError::too_large);
            Bytes payload(static_cast<std::size_t>(len));
            ec = co_await read_exactly(payload.data(), payload.size());
            if (ec) co_return ec;
            switch (code) {
                case op::kContinuation:
                    // A continuation needs a message under way, and below a new text or binary
                    // frame needs that there is none.
                    if (!in_message) co_return make_error(WsError::malformed);
                    break;
                case op::kText:
                case op::kBinary:
                    if (in_message) co_return make_error(WsError::malformed);
                    in_message = true;
                    break;
                case op::kClose: {
                    // Answer with the same status code, then the link is done.
                    const std::size_t n = std::min<std::size_t>(payload.size(), 2);
                    // Whether the answer got out makes no difference: the link is reported closed
                    // either way.
                    const error_code answered = co_await write_frame(op::kClose, std::span(payload.data(), n));
                    (void)answered;
                    co_return make_error(WsError::closed);
                }
                case op::kPing: {
                    // A pong must carry the ping's payload back. Reading goes on only once the
                    // pong is written, and the continue keeps the fragments gathered so far.
                    const error_code ponged = co_await write_frame(op::kPong, payload);
                    if (ponged) co_return ponged;
                    continue;
                }
                case op::kPong: continue;
                default: co_return make_error(WsError::malformed);
            }
            // Control frames have left the switch by now, so this is data; text and binary frames
            // are treated alike.
            message.insert(message.end(), payload.begin(), payload.end());
            if (fin) {
                batch = std::move(message);
                co_return error_code{};
            }
        }
    }

    void close() override {
        error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }

private:
    // One frame, masked as a client's must be; sends and the answers to
    // pings and closes take turns on the socket.
    asio::awaitable<error_code> write_frame(std::uint8_t code, std::span<const std::uint8_t> payload) {
        // Held until the function ends, across the write below: async_write may take several
        // writes, and a second frame started in between would be mixed into the first.
        auto turn = co_await write_lock_.acquire();
        // Each frame gets a fresh random mask, as RFC 6455 demands.
        std::array<std::uint8_t, 4> mask{};
        if (RAND_bytes(mask.data(), static_cast<int>(mask.size())) != 1) co_return make_error(WsError::no_random);
        Bytes frame;
        // 14 is the largest header: 2 fixed bytes, 8 of extended length and 4 of mask.
        frame.reserve(payload.size() + 14);
        // 0x80 is the final bit: each batch goes out as a single unfragmented frame, so a binary
        // one starts with 0x82.
        frame.push_back(static_cast<std::uint8_t>(0x80 | code));
        // The 0x80 in the length byte says the payload is masked. A payload of 300 bytes takes the
        // middle branch and gives 0xfe, 0x01, 0x2c.
        if (payload.size() < 126) {
            frame.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
        } else if (payload.size() <= 0xffff) {
            frame.push_back(0x80 | 126);
            frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
            frame.push_back(static_cast<std::uint8_t>(payload.size() & 0xff));
        } else {
            frame.push_back(0x80 | 127);
            for (int shift = 56; shift >= 0; shift -= 8)
                frame.push_back(static_cast<std::uint8_t>((std::uint64_t(payload.size()) >> shift) & 0xff));
        }
        frame.insert(frame.end(), mask.begin(), mask.end());
        // The payload is masked into the copy, so the caller's batch stays as it was.
        for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(payload[i] ^ mask[i % 4]);
        error_code ec;
        co_await asio::async_write(socket_, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }

    // `n` bytes: first those read along with the handshake's answer, then
    // from the socket.
    asio::awaitable<error_code> read_exactly(std::uint8_t* out, std::size_t n) {
        // in_pos_ marks how much of in_ is used up. With 5 bytes left and n = 8, five are copied
        // here and the last three come from the socket.
        const std::size_t early = std::min(n, in_.size() - in_pos_);
        std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(in_pos_), early, out);
        in_pos_ += early;
        if (in_pos_ == in_.size()) {
            in_.clear();
            in_pos_ = 0;
        }
        error_code ec;
        // When the early bytes were enough the socket is not touched and ec stays clear.
        if (early < n)
            co_await asio::async_read(socket_, asio::buffer(out + early, n - early),
                                      asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }

    tcp::socket socket_;
    // Bytes that arrived with the handshake's answer; once they are used up this stays empty and
    // reads go straight to the socket.
    Bytes in_;
    std::size_t in_pos_ = 0;
    runtime::Semaphore write_lock_;
};

}  // namespace

// Connects over TCP, sends the upgrade request and checks the answer before a WsLink exists, so a
// link handed out has finished its handshake. Errors come back as text that starts with the
// endpoint.
asio::awaitable<LinkResult> connect_ws(asio::any_io_executor ex, Endpoint ep) {
    error_code ec;
    tcp::resolver resolver(ex);
    auto results = co_await resolver.async_resolve(ep.host, ep.port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(ep.text + ": " + ec.message());
    tcp::socket socket(ex);
    co_await asio::async_connect(socket, results, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(ep.text + ": " + ec.message());
    socket.set_option(tcp::no_delay(true), ec);

    // RFC 6455 asks for a random 16-byte key per connection; in base64 it is 24 characters.
    std::array<std::uint8_t, 16> nonce{};
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
        co_return unexpected(ep.text + ": no random bytes for the websocket key");
    const std::string key = base64(nonce);
    // A host with a colon is an IPv6 address, which needs its brackets back in the Host header:
    // "::1" becomes "[::1]".
    const std::string host = ep.host.find(':') == std::string::npos ? ep.host : "[" + ep.host + "]";
    const std::string request = "GET / HTTP/1.1\r\nHost: " + host + ":" + ep.port +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                                "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(ep.text + ": " + ec.message());

    // async_read_until can read past the blank line; head_end counts the bytes up to and including
    // it, and the rest of answer belongs to the first frames.
    std::string answer;
    const std::size_t head_end = co_await asio::async_read_until(
        socket, asio::dynamic_buffer(answer, kMaxResponseHead), "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(ep.text + ": websocket handshake failed: " + ec.message());
    // A view into answer, which must stay unchanged while refusal() reads it.
    const std::string_view head = std::string_view(answer).substr(0, head_end);
    if (auto why = refusal(head, key)) co_return unexpected(ep.text + ": websocket handshake failed: " + *why);
    // Frames the router sent right behind its answer were read with it.
    std::string early = answer.substr(head_end);
    co_return std::unique_ptr<Link>(std::make_unique<WsLink>(std::move(socket), std::move(early)));
}

}  // namespace strell_core::transport::zenoh
