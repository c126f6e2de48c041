/*
 * Reads one reply off a connection, parsing what is buffered before it waits for more.
 * read_reply_head runs until a final status is in the parser; the body then comes through
 * next_piece_now, which never waits, next_piece, which adds the reads, and read_body, which
 * gathers the pieces into one string. The Reply methods share the Exchange: a failure is stored
 * there and returned again by later calls for a piece, and the end of the body releases the
 * connection.
 */
#include "core/http/client_reply.hpp"

#include <algorithm>
#include <cstdint>
#include <span>

#include "core/base/text.hpp"
#include "core/http/address.hpp"
#include "core/runtime/recycled_frames.hpp"

// The frame of the wait for a reply's head serves the thread's next request.
STRELL_RECYCLED_FRAMES(std::optional<strell_core::http::ClientError>, strell_core::http::detail::Connection&,
                       strell_core::http::detail::ReplyParser&, strell_core::http::detail::Timing&, const std::string&,
                       bool);

namespace strell_core::http {

namespace asio = boost::asio;
using detail::IoResult;

namespace detail {

asio::awaitable<std::optional<ClientError>> read_reply_head(Connection& c, ReplyParser& p, Timing& timing,
                                                            const std::string& url, bool head_request) {
    ReplyPieces unused;
    while (true) {
        std::string_view data = c.buffered();
        if (!data.empty()) {
            boost::system::error_code ec;
            std::size_t used = p.put(data, unused, ec);
            c.consume(used);
            if (ec) co_return ClientError{ClientErrorKind::Protocol, "the reply is not HTTP/1.1: " + ec.message(), url, ec};
            if (p.header_done()) {
                const unsigned status = p.head().status;
                // Tested before the interim case below, which would otherwise pass over 101 like a
                // 103 and wait for a reply that is no longer HTTP.
                if (status == 101)
                    co_return ClientError{ClientErrorKind::Protocol, "the server switched protocols", url, {}};
                if (status >= 200) co_return std::nullopt;
                // An interim reply (100 Continue and the like): the real one follows.
                p.reset();
                // Asked for again after the reset, so that the reply following an interim one is
                // still read as having no body.
                if (head_request) p.skip_body();
                continue;
            }
            // The parser may take part of the data and have more to do with the rest. Only when it
            // takes nothing, or the buffer is empty, are more bytes read.
            if (used > 0) continue;
        }
        timing.arm(*c.io);
        std::span<char> room = c.room();
        IoResult r = co_await c.io->read_some(room.data(), room.size());
        if (r.ec) co_return io_failure(r, *c.io, timing, url, ClientErrorKind::ResetBeforeStatus, "reply from the server");
        c.commit(r.bytes);
    }
}

// The macro at the top lists this function's result and parameter types; change the two together.
static_assert(runtime::frames_recycled(&read_reply_head));

}  // namespace detail

Reply::Reply(std::unique_ptr<Exchange> ex) : ex_(std::move(ex)) {}
// Defaulted here, where Exchange is complete, as destroying it requires.
Reply::Reply(Reply&&) noexcept = default;
Reply& Reply::operator=(Reply&&) noexcept = default;
Reply::~Reply() = default;

const ReplyHead& Reply::head() const { return ex_->parser.head(); }
const std::string& Reply::url() const { return ex_->url(); }

// Moves out the value of the first match but leaves the entry in place, so ask once for a name: a
// second call finds the same entry, already moved from.
std::optional<std::string> Reply::take_header(std::string_view name) {
    for (auto& [field, value] : ex_->parser.head().headers)
        if (text::iequals_ascii(field, name)) return std::move(value);
    return std::nullopt;
}

std::optional<CoreError> error_status_of(const Reply& reply) {
    const unsigned status = reply.status();
    if (status < 400 || status > 599) return std::nullopt;
    std::string text = "status " + std::to_string(status);
    if (!reply.head().reason.empty()) text += " " + reply.head().reason;
    return CoreError::http(text + " for " + redacted_url(reply.url()));
}
bool Reply::finished() const { return ex_->ended; }

void Reply::read_in_pieces_of(std::size_t bytes) {
    if (ex_->conn) ex_->conn->widen(bytes);
}

void Reply::cancel_wait() {
    if (ex_->conn) ex_->conn->io->cancel();
}

// Nothing means more bytes must be read, an empty view means the body has ended. The failed and
// ended checks come first because the connection may be gone by then, and the loop below uses it.
std::optional<Expected<std::string_view, ClientError>> Reply::next_piece_now() {
    Exchange& x = *ex_;
    if (x.failed) return unexpected(*x.failed);
    if (x.ended) {
        x.release();
        return std::string_view();
    }
    x.pieces.clear();
    while (true) {
        std::string_view data = x.conn->buffered();
        if (data.empty()) return std::nullopt;
        boost::system::error_code ec;
        std::size_t used = x.parser.put(data, x.pieces, ec);
        x.conn->consume(used);
        if (ec) {
            x.fail(ClientError{ClientErrorKind::Protocol, "the body is malformed: " + ec.message(), x.url(), ec});
            return unexpected(*x.failed);
        }
        // The last piece may point into the connection's buffer, so the release waits for the next
        // call: a body that arrives whole is returned first, and the call after it releases the
        // connection and returns the empty view.
        if (x.parser.done()) x.ended = true;
        if (!x.pieces.empty()) return x.joined_pieces();
        if (x.ended) {
            x.release();
            return std::string_view();
        }
        if (used == 0) return std::nullopt;
    }
}

asio::awaitable<Expected<std::string_view, ClientError>> Reply::next_piece() {
    Exchange& x = *ex_;
    while (true) {
        if (auto now = next_piece_now()) co_return std::move(*now);
        x.timing.arm(*x.conn->io);
        std::span<char> room = x.conn->room();
        IoResult r = co_await x.conn->io->read_some(room.data(), room.size());
        if (r.ec) {
            // A body that runs until the connection closes ends properly here, unless the watchdog
            // ended the wait. The connection cannot carry another request, so reuse is cleared
            // before the release.
            if (r.ec == asio::error::eof && x.parser.needs_eof() && !x.conn->io->watchdog_fired()) {
                boost::system::error_code ec;
                x.parser.put_eof(ec);
                if (!ec) {
                    x.ended = true;
                    x.reuse = false;
                    x.release();
                    co_return std::string_view();
                }
            }
            x.fail(detail::io_failure(r, *x.conn->io, x.timing, x.url(), ClientErrorKind::ResetAfterStatus, "data from the server"));
            co_return unexpected(*x.failed);
        }
        x.conn->commit(r.bytes);
    }
}

asio::awaitable<Expected<std::string, ClientError>> Reply::read_body(std::optional<std::size_t> cap) {
    std::string out;
    const auto& announced = head().content_length;
    if (cap && announced && *announced > *cap) {
        ex_->fail(ClientError{ClientErrorKind::BodyTooLarge,
                              "the body of " + std::to_string(*announced) + " bytes is over the limit of " +
                                  std::to_string(*cap),
                              ex_->url(), {}});
        co_return unexpected(*ex_->failed);
    }
    // Reserves at most 16 MiB on the word of the header; a longer body grows the string as it
    // arrives.
    if (announced) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*announced, 16u << 20)));
    while (true) {
        auto piece = co_await next_piece();
        if (!piece) co_return unexpected(piece.error());
        if (piece->empty()) break;
        // Checked before appending: with a cap of 10 and 8 bytes held, a piece of 2 fits and one
        // of 3 fails.
        if (cap && out.size() + piece->size() > *cap) {
            ex_->fail(ClientError{ClientErrorKind::BodyTooLarge,
                                  "the body is over the limit of " + std::to_string(*cap) + " bytes", ex_->url(), {}});
            co_return unexpected(*ex_->failed);
        }
        out.append(*piece);
    }
    ex_->release();
    co_return std::move(out);
}

}  // namespace strell_core::http
