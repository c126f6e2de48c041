/*
 * Builds the text of a request's head and sends it with the body. request_head copies header names
 * and values as they are, so header_problem has to have passed them first. write_request_now sends
 * what it can without waiting and reports the count; write_request takes such a count as `already`
 * and goes on from there. A body in memory goes out together with the head, while a streamed one
 * follows piece by piece, in chunks if its length is not known.
 */
#include "core/http/client_request.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "core/base/text.hpp"
#include "core/http/chunked.hpp"

namespace strell_core::http {

// The result points into `headers` and is good only while they are unchanged.
const std::string* find_header(const Headers& headers, std::string_view name) {
    for (const auto& h : headers)
        if (text::iequals_ascii(h.first, name)) return &h.second;
    return nullptr;
}

// An empty view is a body of no bytes; nothing means that there is no body in memory, as with a
// StreamBody. The view borrows from `body`, which must outlive it.
std::optional<std::string_view> body_in_memory(const RequestBody& body) {
    if (const auto* own = std::get_if<std::string>(&body)) return *own;
    if (const auto* lent = std::get_if<LentBody>(&body)) return lent->bytes;
    return std::nullopt;
}

std::string_view method_name(Method m) {
    switch (m) {
        case Method::Get: return "GET";
        case Method::Head: return "HEAD";
        case Method::Post: return "POST";
        case Method::Put: return "PUT";
        case Method::Patch: return "PATCH";
        case Method::Delete: return "DELETE";
        case Method::Options: return "OPTIONS";
    }
    return "GET";
}

namespace detail {

namespace asio = boost::asio;

namespace {

// The characters of a header name (RFC 9110's tchar), as a table: every
// header of every request is checked.
constexpr std::array<bool, 256> kTokenChars = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
    // An unsigned char, so that it can index the table; a plain char may be negative. token_char
    // takes its argument the same way.
    for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
    return t;
}();

bool token_char(unsigned char c) { return kTokenChars[c]; }

// A CR, LF or NUL anywhere in `value`.
bool breaks_line(std::string_view value) {
    // The same question for a 64-bit word and for a single char. Both must name the same three
    // bytes, or a word holding one could be passed over.
    const auto may_hold = [](std::uint64_t w) {
        return text::word_has(w, '\r') || text::word_has(w, '\n') || text::word_has(w, 0);
    };
    const auto breaks = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
    return text::find_byte(value, 0, may_hold, breaks) != value.size();
}

// For these methods request_head announces a length even if the body is empty: an empty POST gets
// "Content-Length: 0", an empty GET no such line.
bool method_has_body(Method m) { return m == Method::Post || m == Method::Put || m == Method::Patch; }

}  // namespace

std::optional<std::string> header_problem(const Headers& headers) {
    for (const auto& [name, value] : headers) {
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return token_char(c); }))
            return "the header name \"" + name + "\" is not valid";
        // One pass over the value for the bytes no header may hold.
        if (breaks_line(value))
            return "the value of the header " + name + " holds a line break or NUL";
        // request_head derives these two from the body, and a second one from the caller could
        // contradict it.
        if (text::iequals_ascii(name, "content-length") || text::iequals_ascii(name, "transfer-encoding"))
            return "the client writes " + name + " itself";
    }
    return std::nullopt;
}

bool asks_to_close(const Headers& headers) {
    const std::string* v = find_header(headers, "connection");
    if (!v) return false;
    return text::lower_ascii(*v).find("close") != std::string::npos;
}

// Adds up the exact size first, then writes through a bare pointer. Each line needs the same
// condition in both passes, or the writes run past the end or leave NUL bytes behind. A direct GET
// of "/" from example.com without further headers takes 18 bytes for the request line and final
// line break and 19 for Host, 37 in all.
void request_head(std::string& head, const Request& r, const Target& t, const std::optional<ProxyAddress>& proxy) {
    using text::put;
    constexpr std::string_view kVersion = " HTTP/1.1\r\n", kHost = "Host: ", kProxyAuth = "Proxy-Authorization: ",
                               kLength = "Content-Length: ", kChunked = "Transfer-Encoding: chunked\r\n", kEnd = "\r\n";
    const std::string_view method = method_name(r.method);
    // A plain proxy gets the whole address; a tunnel or a direct connection the path.
    const std::string_view target = proxy && !t.tls ? t.absolute_form : t.origin_form;
    const bool host = !find_header(r.headers, "host");
    // Only a plain proxy reads this head itself. Through a tunnel it reaches the server, which
    // must not be shown the proxy's credentials.
    const std::string* proxy_auth = proxy && !t.tls && proxy->authorization ? &*proxy->authorization : nullptr;
    std::optional<std::uint64_t> length;
    bool chunked = false;
    // Settles on a length, on chunks or on neither. A stream of unknown length is the one case
    // that is sent in chunks.
    if (const std::optional<std::string_view> whole = body_in_memory(r.body)) {
        if (!whole->empty() || method_has_body(r.method)) length = whole->size();
    } else if (const auto* stream = std::get_if<StreamBody>(&r.body)) {
        if (stream->length) length = *stream->length;
        else chunked = true;
    } else if (method_has_body(r.method)) {
        length = 0;
    }
    // The largest 64-bit number has 20 digits, so to_chars always has room.
    char digits[24];
    const std::string_view length_text(
        digits, length ? static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, *length).ptr - digits) : 0);

    std::size_t size = method.size() + 1 + target.size() + kVersion.size() + kEnd.size();
    if (host) size += kHost.size() + t.authority.size() + kEnd.size();
    for (const auto& [name, value] : r.headers) size += name.size() + 2 + value.size() + kEnd.size();
    if (proxy_auth) size += kProxyAuth.size() + proxy_auth->size() + kEnd.size();
    if (length) size += kLength.size() + length_text.size() + kEnd.size();
    if (chunked) size += kChunked.size();

    head.resize(size);
    char* at = head.data();
    at = put(at, method);
    *at++ = ' ';
    at = put(at, target);
    at = put(at, kVersion);
    if (host) at = put(put(put(at, kHost), t.authority), kEnd);
    for (const auto& [name, value] : r.headers) at = put(put(put(put(at, name), ": "), value), kEnd);
    if (proxy_auth) at = put(put(put(at, kProxyAuth), *proxy_auth), kEnd);
    if (length) at = put(put(put(at, kLength), length_text), kEnd);
    if (chunked) at = put(at, kChunked);
    put(at, kEnd);
}

// Nothing means that the request is not fully sent, and `taken` then says how many bytes of head
// and body have gone. A streamed body has to be waited for, so none of it is tried here, not even
// the head.
std::optional<SendOutcome> write_request_now(Connection& c, const std::string& head, const RequestBody& body,
                                             std::size_t& taken) {
    taken = 0;
    if (std::holds_alternative<StreamBody>(body)) return std::nullopt;
    std::array<std::string_view, 2> parts{head};
    std::size_t count = 1;
    const std::optional<std::string_view> whole = body_in_memory(body);
    if (whole && !whole->empty()) parts[count++] = *whole;
    taken = c.io->write_now(std::span<const std::string_view>(parts.data(), count));
    if (taken < head.size() + (count == 2 ? parts[1].size() : 0)) return std::nullopt;
    return SendOutcome{taken, std::nullopt};
}

asio::awaitable<SendOutcome> write_request(Connection& c, const std::string& head, RequestBody& body, Timing& timing,
                                           const std::string& url, std::size_t already) {
    SendOutcome out;
    auto broken = [&](const IoResult& r) {
        return io_failure(r, *c.io, timing, url, ClientErrorKind::ResetBeforeStatus, "progress sending the request");
    };
    std::array<std::string_view, 3> parts{head};
    std::size_t count = 1;
    const std::optional<std::string_view> whole = body_in_memory(body);
    if (whole && !whole->empty()) parts[count++] = *whole;
    std::size_t from = 0;
    // Drops what has already gone. With a head of 200 bytes, a body of 50 and `already` at 230,
    // the first turn removes the head and the second 30 bytes of the body, leaving 20 to write.
    for (std::size_t skip = already; skip > 0 && from < count;) {
        const std::size_t n = std::min(skip, parts[from].size());
        parts[from].remove_prefix(n);
        skip -= n;
        if (parts[from].empty()) ++from;
    }
    timing.arm(*c.io);
    IoResult first = co_await c.io->write(std::span<const std::string_view>(parts.data() + from, count - from));
    // Counts the earlier attempt too, and is set before the error check so that a failed write
    // also reports how far it got.
    out.first_write = already + first.bytes;
    if (first.ec) {
        out.error = broken(first);
        co_return out;
    }
    auto* stream = std::get_if<StreamBody>(&body);
    if (!stream) co_return out;

    std::uint64_t sent = 0;
    while (true) {
        // An error means the source failed, an empty optional that it has no more.
        auto piece = co_await stream->next();
        if (!piece) {
            out.error = ClientError{ClientErrorKind::RequestBody, piece.error(), url, {}};
            co_return out;
        }
        if (!*piece) break;
        const std::string& bytes = **piece;
        // A chunk of size zero would end the body early.
        if (bytes.empty()) continue;
        sent += bytes.size();
        // Checked before the write, so no byte beyond the announced length goes out; the server
        // would take it for the start of another request.
        if (stream->length && sent > *stream->length) {
            out.error = ClientError{ClientErrorKind::RequestBody,
                                    "the body is longer than the announced " + std::to_string(*stream->length) + " bytes",
                                    url, {}};
            co_return out;
        }
        ChunkSizeRoom size_line;
        std::array<std::string_view, 3> framed{std::string_view(), bytes, std::string_view()};
        // With a known length the outer two views stay empty and the bytes go out bare. Otherwise
        // a piece of 16 bytes is framed by its size in hex, 10, and a closing line break.
        if (!stream->length) {
            framed[0] = chunk_size_line(size_line, bytes.size());
            framed[2] = kChunkEnd;
        }
        timing.arm(*c.io);
        IoResult r = co_await c.io->write(framed);
        if (r.ec) {
            out.error = broken(r);
            co_return out;
        }
    }
    // With 10 bytes announced and 7 sent, the server would go on waiting for 3 more, so this is an
    // error rather than an end.
    if (stream->length && sent != *stream->length) {
        out.error = ClientError{ClientErrorKind::RequestBody,
                                "the body ended after " + std::to_string(sent) + " of the announced " +
                                    std::to_string(*stream->length) + " bytes",
                                url, {}};
        co_return out;
    }
    // A chunked body has no announced end; the last chunk marks it, even if no piece came.
    if (!stream->length) {
        std::array<std::string_view, 1> last{kLastChunk};
        timing.arm(*c.io);
        IoResult r = co_await c.io->write(last);
        if (r.ec) out.error = broken(r);
    }
    co_return out;
}

}  // namespace detail

}  // namespace strell_core::http
