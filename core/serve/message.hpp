#pragma once
// The gateway's view of one HTTP exchange, without the HTTP library: the
// request as the router and the handlers read it (method, target, headers and
// a body stream read on demand) and the reply they build (status, headers in
// the order they were added, and a whole body or a stream of body pieces).
// The server converts to and from the wire; nothing else sees it.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <array>
#include <utility>
#include <vector>

#include "core/base/text.hpp"

namespace strell_core::serve {

// A header value counts as text only when every byte is visible ASCII
// (0x20 to 0x7E) or a tab; any other value is treated as absent.
using text::is_header_text;

// ASCII case-insensitive equality, for header names.
bool same_name(std::string_view a, std::string_view b) noexcept;

struct Header {
    std::string name;
    std::string value;
    friend bool operator==(const Header&, const Header&) = default;
};

// Headers in their order; names compare without regard to ASCII case.
class HeaderList {
public:
    HeaderList() = default;
    HeaderList(std::initializer_list<Header> headers) : items_(headers) {}

    // The first value of the header, or nullptr.
    const std::string* first(std::string_view name) const noexcept;
    std::string* first(std::string_view name) noexcept {
        return const_cast<std::string*>(std::as_const(*this).first(name));
    }
    // The first value when it is header text, else none.
    std::optional<std::string_view> text(std::string_view name) const noexcept;
    bool has(std::string_view name) const noexcept { return first(name) != nullptr; }

    void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
    // The same from text held elsewhere (never in this list, which may move
    // as it grows), copied straight into place.
    void add_copied(std::string_view name, std::string_view value) {
        Header& h = items_.emplace_back();
        h.name.assign(name);
        h.value.assign(value);
    }
    void reserve(std::size_t count) { items_.reserve(count); }
    // Replaces the first header of that name in place, or adds it at the end.
    void set(std::string_view name, std::string value);

    const std::vector<Header>& items() const noexcept { return items_; }
    bool empty() const noexcept { return items_.empty(); }
    std::size_t size() const noexcept { return items_.size(); }
    friend bool operator==(const HeaderList&, const HeaderList&) = default;

private:
    std::vector<Header> items_;
};

// What one read of a request body gave.
enum class BodyStep : std::uint8_t {
    Data,      // bytes were appended
    End,       // the body is complete; nothing was appended
    Failed,    // the body's framing was broken
    TimedOut,  // the deadline passed before more arrived
    TooLarge,  // the framing announced more than the body limit (a chunk's size)
};

// A request's body, read piece by piece. When the client goes away while the
// body is read, read_some throws the cancellation error (operation_aborted):
// the request's task is dropped as if cancelled, since no reply can reach the
// client any more.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    // True when the request carries no body at all (no length and no chunks,
    // or a declared length of zero).
    virtual bool known_empty() const = 0;
    // The most the whole body may hold: framing that announces more (a
    // chunk's size) ends the read with TooLarge before its bytes come.
    virtual void limit_body(std::uint64_t) {}
    // Appends at most `max` bytes to `out`.
    virtual boost::asio::awaitable<BodyStep> read_some(std::string& out, std::size_t max,
                                                       std::chrono::steady_clock::time_point deadline) = 0;
    // The same when it needs no wait (the bytes came with the head); none
    // when it would have to wait for the client.
    virtual std::optional<BodyStep> read_some_now(std::string&, std::size_t) { return std::nullopt; }
};

// The other end of a connection.
struct PeerAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
    std::uint16_t port = 0;

    static PeerAddress ipv4(std::uint32_t host_order, std::uint16_t port);
    // A request from this computer: IPv4 with first octet 127, or exactly
    // ::1. An IPv4-mapped ::ffff:127.0.0.1 is another device.
    bool is_loopback() const noexcept;
    // "127.0.0.1:5000", "[::1]:5000".
    std::string to_string() const;
};

struct Request {
    std::string method;  // as sent: "GET", "POST", ...
    std::string target;  // path and query as sent
    HeaderList headers;
    unsigned version = 11;              // 10 or 11
    std::unique_ptr<BodyStream> body;  // null: no body

    // The target without its query; "/" for an empty one.
    std::string_view path() const noexcept;
};

// The pieces of a reply that is sent as it is produced. next() fills `out`
// with the next piece and answers true, or answers false at the end; an
// exception ends the reply early (the connection is closed without the
// closing chunk, so the client sees it cut off).
class ReplyStream {
public:
    virtual ~ReplyStream() = default;
    virtual boost::asio::awaitable<bool> next(std::string& out) = 0;
};

struct Reply {
    std::uint16_t status = 200;
    HeaderList headers;
    std::string body;                     // the whole body, unless `stream` is set
    std::unique_ptr<ReplyStream> stream;  // sent chunked when set
    // For a whole body read from a stream: that stream, finished, let go
    // with the reply once it has gone out, so that what it counts and logs
    // at its end keeps the client waiting no longer.
    std::unique_ptr<ReplyStream> finished{};
};

}  // namespace strell_core::serve
