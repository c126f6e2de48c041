#include "core/serve/connection.hpp"

#include <sys/socket.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <exception>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <tuple>

#include "core/base/text.hpp"
#include "core/http/chunked.hpp"
#include "core/http/drained_reads.hpp"
#include "core/log/log.hpp"
#include "core/platform/network.hpp"
#include "core/runtime/recycled_room.hpp"
#include "core/runtime/spawn.hpp"
#include "core/serve/drain.hpp"
#include "core/serve/errors.hpp"
#include "core/serve/request.hpp"
#include "core/serve/router.hpp"

namespace strell_core::serve {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A request head's fields come from room the connection keeps and uses
// again for each request (`HeadRoom`), so that a usual head costs no
// allocation per field; what doesn't fit comes from the heap.
using Parser = bhttp::request_parser<bhttp::buffer_body, std::pmr::polymorphic_allocator<char>>;

struct HeadRoom {
    std::array<std::byte, 2048> block;
    std::pmr::monotonic_buffer_resource fields{block.data(), block.size()};
};

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kCutShort = "the request ended before all of its body came";

// The most of a request body one read takes in, and what a connection's
// buffer keeps between requests.
constexpr std::size_t kBodyReadPiece = 64 * 1024;
// The most of a request head one read takes in, as Beast's own read of a
// head does.
constexpr std::size_t kHeadReadPiece = 64 * 1024;
constexpr std::size_t kKeptBuffer = 16 * 1024;

// The client has gone: the request's task is dropped as if cancelled.
[[noreturn]] void client_gone() { throw boost::system::system_error(asio::error::operation_aborted); }

bool is_departure(const boost::system::error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::error::connection_aborted;
}

// What the connection's pending waits share with it: they may complete after
// the connection is gone (`reads` is null then). Everything runs on the
// connection's executor, so nothing here needs a lock.
struct Watches {
    Watches(http::DrainingReads& r, std::shared_ptr<asio::cancellation_signal> gone,
            std::chrono::milliseconds look_interval)
        : reads(&r), timer(r.get_executor()), gone(std::move(gone)), look_timer(r.get_executor()),
          look_interval(look_interval) {}
    http::DrainingReads* reads;  // the connection socket's reads
    tcp::socket* socket() const { return reads ? &reads->socket() : nullptr; }

    // The time limit of the connection's reads: one timer that stays armed
    // while requests come and go, so that a read's limit costs a store rather
    // than a timer operation and a race per read. Each read stores when it
    // times out; the timer, on expiry, either finds that moment past and
    // cancels the socket's operations, or waits again until it.
    asio::steady_timer timer;
    Clock::time_point due = Clock::time_point::max();  // max: no read is watched
    Clock::time_point scheduled;                       // of the pending wait
    bool pending = false;
    bool fired = false;
    std::uint64_t generation = 0;  // tells a replaced wait from the current one

    // The departure watch: while a request is answered, a wait for the
    // client's end to close, which then calls off the connection's task (its
    // cancellation slot is bound to `gone`), so that whatever answers it (an
    // upstream request) is dropped at once.
    std::shared_ptr<asio::cancellation_signal> gone;
    bool watching = false;
    bool departed = false;
    char probe = 0;  // what the watch's peek reads into
    // Read by the watch's pending peek, which ends unseen once it moves on.
    std::atomic<std::uint64_t> watch_generation{0};
    // A peek is pending, the watch's or one let go. Once the watch is over,
    // the wait for the next head gives the peek room in the connection's
    // buffer and waits for it to end (`head_waiter`): the peek is already
    // the socket's waiting read.
    bool peek_pending = false;
    http::ReceiveHandoff handoff;
    // Emplaced and taken, never assigned: Boost 1.81's move assignment of an
    // `any_completion_handler` wraps the handler instead of moving it.
    std::optional<asio::any_completion_handler<void(boost::system::error_code, std::size_t)>> head_waiter;
    // No reply has begun: nothing may be sent to learn whether a client that
    // closed its sending half reads on.
    bool before_reply = false;
    // While a client that closed its sending half before its reply still
    // holds its end, it is looked at again this often.
    asio::steady_timer look_timer;
    std::chrono::milliseconds look_interval;
    // Once an event stream has begun, and while it waits for its next piece,
    // what asks instead: a comment, which readers of events skip (framed as
    // a chunk for HTTP/1.1). What the socket didn't take of it is sent before
    // the next piece.
    std::string_view stream_ask;
    std::size_t stream_ask_left = 0;

    // The connection waits for a request head and may yield its slot; set
    // once a newer connection has taken the slot and the wait is called off.
    bool waiting_for_head = false;
    bool evicted = false;
    // The same while it waits for more of a request body, which then ends as
    // one that didn't arrive in time.
    bool reading_body = false;
    bool body_given_away = false;
};

void wait_for_limit(const std::shared_ptr<Watches>& w, Clock::time_point when) {
    w->pending = true;
    w->scheduled = when;
    const std::uint64_t gen = ++w->generation;
    w->timer.expires_at(when);
    w->timer.async_wait([w, gen](const boost::system::error_code& ec) {
        if (gen != w->generation || !w->socket()) return;
        w->pending = false;
        if (ec || w->due == Clock::time_point::max()) return;
        if (Clock::now() < w->due) return wait_for_limit(w, w->due);
        w->fired = true;
        boost::system::error_code ignored;
        w->socket()->cancel(ignored);
    });
}

void depart(const std::shared_ptr<Watches>& w) {
    w->watching = false;
    w->departed = true;
    w->gone->emit(asio::cancellation_type::terminal);
}

// The socket has had a reset (or another error). Asked of the socket's
// error rather than by a read: once the client's end of stream is in, a read
// reports that end even after a reset.
bool was_reset(int fd) {
    int error = 0;
    socklen_t size = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0;
}

// After a comment in a stream: a client that is gone answers it with a
// reset, which may already be in when the wait begins.
void wait_for_reset(const std::shared_ptr<Watches>& w) {
    if (was_reset(w->socket()->native_handle())) return depart(w);
    const std::uint64_t gen = w->watch_generation;
    w->socket()->async_wait(tcp::socket::wait_error, [w, gen](const boost::system::error_code& ec) {
        if (gen != w->watch_generation || !w->watching || !w->socket()) return;
        if (!ec && was_reset(w->socket()->native_handle())) return depart(w);
        w->watching = false;
    });
}

// The watches, held by a peek until it runs. A peek dropped unrun (its loop
// shut down) lets go of the wait for a head it holds: the wait holds the
// connection, which holds the watches.
class PeekHold {
public:
    explicit PeekHold(std::shared_ptr<Watches> w) : w_(std::move(w)) {}
    PeekHold(PeekHold&&) noexcept = default;
    PeekHold& operator=(PeekHold&&) = delete;
    ~PeekHold() {
        if (w_) w_->head_waiter.reset();
    }
    std::shared_ptr<Watches> release() { return std::move(w_); }

private:
    std::shared_ptr<Watches> w_;
};

// A client on this computer that closed its sending half before its reply:
// the kernel tells whether it still holds its end, and it is looked at again
// for as long as the watch lasts, so that one that goes later is noticed
// too. Of a client elsewhere, only the reply's write tells.
void look_at_client(const std::shared_ptr<Watches>& w) {
    const std::optional<bool> held = platform::local_peer_holds_its_end(w->socket()->native_handle());
    if (held == false) return depart(w);
    if (!held) {
        w->watching = false;
        return;
    }
    const std::uint64_t gen = w->watch_generation;
    w->look_timer.expires_after(w->look_interval);
    w->look_timer.async_wait([w, gen](const boost::system::error_code& ec) {
        if (ec || gen != w->watch_generation || !w->watching || !w->socket()) return;
        look_at_client(w);
    });
}

void wait_for_departure(const std::shared_ptr<Watches>& w) {
    const std::uint64_t gen = w->watch_generation;
    w->peek_pending = true;
    // A peek, so that the next request's bytes stay for its read.
    w->reads->async_peek_while(
        asio::buffer(&w->probe, 1), w->watch_generation, w->handoff,
        [hold = PeekHold(w), gen](const boost::system::error_code& ec, std::size_t n) mutable {
            const std::shared_ptr<Watches> w = hold.release();
            w->peek_pending = false;
            w->handoff.withdraw();
            if (w->head_waiter) {
                auto waiter = std::move(*w->head_waiter);
                w->head_waiter.reset();
                return waiter(ec, n);
            }
            if (gen != w->watch_generation || !w->watching || !w->socket()) return;
            if (!ec || ec == asio::error::operation_aborted) {
                w->watching = false;  // the next request is on its way, or the watch is over
                return;
            }
            if (ec != asio::error::eof) return depart(w);
            // The end of the client's stream: it closed its sending half, and
            // may still read the reply or be gone altogether. Before the
            // reply nothing is sent to find out: an interim reply it didn't
            // ask for reads as the answer to a client that reads one status
            // line.
            if (w->before_reply) return look_at_client(w);
            // Once the reply has begun, its own writes tell; but a stream
            // that waits on its destination writes nothing, so it asks with
            // a comment, and a gone client answers that with a reset.
            const std::string_view ask = w->stream_ask;
            if (ask.empty()) {
                w->watching = false;
                return;
            }
            const std::optional<std::size_t> sent =
                platform::send_without_waiting(w->socket()->native_handle(), std::span(&ask, 1));
            if (!sent) return depart(w);
            w->stream_ask_left = ask.size() - *sent;
            w->stream_ask = {};
            wait_for_reset(w);
        });
}

// A newer connection took the slot: the wait for a head, or for more of a
// body, is called off, on the connection's own thread and only while it
// still waits.
std::function<void()> closer_of(const std::shared_ptr<Watches>& w) {
    return [w] {
        asio::post(w->timer.get_executor(), [w] {
            if (!w->socket()) return;
            if (w->waiting_for_head) {
                w->evicted = true;
            } else if (w->reading_body) {
                // Ends as a read past its time limit does.
                w->body_given_away = true;
                w->fired = true;
            } else {
                return;
            }
            boost::system::error_code ignored;
            w->socket()->cancel(ignored);
        });
    };
}

// What a connection keeps between its requests.
struct Connection {
    Connection(tcp::socket s, const ServerSettings& settings, std::shared_ptr<asio::cancellation_signal> gone)
        : socket(std::move(s)),
          watches(std::make_shared<Watches>(reads, std::move(gone), settings.half_closed_look)),
          settings(settings) {}
    ~Connection() {
        watches->reads = nullptr;
        watches->timer.cancel();
        watches->look_timer.cancel();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The next read ends by `deadline`: its operation is cancelled then.
    void limit_read(Clock::time_point deadline) {
        Watches& w = *watches;
        w.due = deadline;
        w.fired = false;
        if (w.pending && w.scheduled <= deadline) return;
        wait_for_limit(watches, deadline);
    }
    // True when the read just ended failed by its deadline rather than by
    // itself; the limit stops either way.
    bool read_timed_out(const boost::system::error_code& ec) {
        watches->due = Clock::time_point::max();
        return watches->fired && ec == asio::error::operation_aborted;
    }

    // Watching starts once the request's body has been read (the handler
    // reads the socket until then) and only while no pipelined request waits.
    void watch_departure() {
        if (watches->watching || buffer.size() != 0) return;
        watches->watching = true;
        ++watches->watch_generation;
        wait_for_departure(watches);
    }
    // A peek still pending stays: the wait for the next head takes what it
    // receives (`read_head`). Pending, it also keeps the next read from
    // first trying the socket, a system call that finds nothing while the
    // client has yet to send.
    void end_departure_watch() {
        watches->watching = false;
        ++watches->watch_generation;
    }
    bool departed() const { return watches->departed; }
    // The client's stream ended inside the request's body: it is answered
    // so (it may still read), and the request is dropped.
    bool cut_short = false;
    ConnectionSlot* slot = nullptr;
    std::string_view log_target = kServeTarget;
    // A newer connection took the slot while the body was awaited: the
    // connection closes after this request.
    bool given_away = false;

    tcp::socket socket;
    http::DrainingReads reads{socket};
    beast::flat_buffer buffer;
    HeadRoom head_room;  // the current request's fields
    std::string head;  // a whole reply's header block, its room kept for the next
    std::shared_ptr<Watches> watches;
    const ServerSettings& settings;
};

// The request body as the handlers read it, straight from the connection.
// Made and let go of once for each request: its room comes from the loop's
// shelves.
class WireBody final : public BodyStream, public runtime::RecycledRoom<WireBody> {
public:
    WireBody(Connection& c, Parser& parser, bool expect_continue)
        : c_(c), parser_(parser), expect_continue_(expect_continue) {}

    bool known_empty() const override {
        const auto& h = parser_.get();
        return parser_.is_done() && !h.has_content_length() && !h.chunked();
    }

    // Checked by the parser at each chunk's size line; the declared length
    // is the reader's to check.
    void limit_body(std::uint64_t bytes) override { parser_.body_limit(bytes); }

    asio::awaitable<BodyStep> read_some(std::string& out, std::size_t max, Clock::time_point deadline) override {
        if (parser_.is_done()) co_return BodyStep::End;
        if (expect_continue_) {
            // The client waits for this before it sends the body.
            expect_continue_ = false;
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            std::tuple<boost::system::error_code, std::size_t> sent =
                co_await asio::async_write(c_.socket, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
            if (std::get<0>(sent)) client_gone();
        }
        // What came with the head (most small bodies) is parsed at once,
        // without a read and its wait.
        if (auto now = read_some_now(out, max)) co_return *now;
        // A read, of a large piece: the buffer would otherwise take a body
        // half a kilobyte at a time.
        c_.buffer.reserve(std::min(max, kBodyReadPiece));
        const std::size_t room = std::min(max, std::max<std::size_t>(c_.buffer.capacity(), c_.buffer.size() + 512));
        const std::size_t old = open_room(out, room);
        boost::system::error_code ec;
        // A body that brings nothing new for a while ends here, well
        // before its whole deadline, and so does one that falls behind the
        // least rate once its grace is over.
        const Clock::time_point now = Clock::now();
        if (!began_) began_ = now;
        Clock::time_point limit = std::min(deadline, now + c_.settings.body_progress_limit);
        if (const std::uint64_t rate = c_.settings.body_min_rate) {
            const auto owed = std::chrono::nanoseconds(static_cast<std::int64_t>(
                std::min<double>(static_cast<double>(received_) / static_cast<double>(rate) * 1e9, 1e15)));
            limit = std::min(limit, *began_ + c_.settings.body_grace + owed);
        }
        c_.limit_read(limit);
        Watches& w = *c_.watches;
        w.reading_body = true;
        c_.slot->reading_body(*began_, received_);
        co_await bhttp::async_read_some(c_.reads, c_.buffer, parser_, asio::redirect_error(asio::use_awaitable, ec));
        w.reading_body = false;
        if (!c_.slot->body_read()) c_.given_away = true;
        if (std::exchange(w.body_given_away, false)) {
            c_.given_away = true;
            LOG_DEBUG(c_.log_target, "slow request body ended for a new connection");
        }
        if (c_.read_timed_out(ec)) ec = asio::error::timed_out;
        co_return step_of(out, old, room, ec);
    }

    std::optional<BodyStep> read_some_now(std::string& out, std::size_t max) override {
        if (parser_.is_done()) return BodyStep::End;
        if (expect_continue_ || c_.buffer.size() == 0) return std::nullopt;
        // The body bytes the buffer holds are fewer than the buffer's.
        const std::size_t room = std::min(max, c_.buffer.size());
        const std::size_t old = open_room(out, room);
        boost::system::error_code ec;
        if (!put_buffered(ec) && !ec) {
            // Nothing new came with the head: it takes a read.
            out.resize(old);
            parser_.get().body().data = nullptr;
            return std::nullopt;
        }
        return step_of(out, old, room, ec);
    }

private:
    // Room for `max` more bytes at the end of `out`, which the parser writes
    // the body into; the size `out` had. The room is zeroed first, so it is
    // never more than the bytes at hand or one read can give.
    std::size_t open_room(std::string& out, std::size_t max) {
        const std::size_t old = out.size();
        out.resize(old + max);
        auto& body = parser_.get().body();
        body.data = out.data() + old;
        body.size = max;
        return old;
    }

    // `out` down to what the parser wrote into its room, and what the read
    // gave.
    BodyStep step_of(std::string& out, std::size_t old, std::size_t room, boost::system::error_code ec) {
        auto& body = parser_.get().body();
        received_ += room - body.size;
        out.resize(old + (room - body.size));
        body.data = nullptr;
        if (ec == asio::error::timed_out) return BodyStep::TimedOut;
        if (ec == bhttp::error::body_limit) return BodyStep::TooLarge;
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec == bhttp::error::partial_message || ec == asio::error::eof) {
            c_.cut_short = true;
            client_gone();
        }
        if (ec && is_departure(ec)) client_gone();
        if (ec) return BodyStep::Failed;
        if (parser_.is_done()) c_.watch_departure();
        return out.size() == old && parser_.is_done() ? BodyStep::End : BodyStep::Data;
    }

    // Feeds the buffered bytes to the parser until they run out, the body's
    // room is full or the body is complete; false when they took it no
    // further (none, or only part of a chunk's framing), so a read must come.
    bool put_buffered(boost::system::error_code& ec) {
        bool progressed = false;
        while (c_.buffer.size() > 0 && !parser_.is_done()) {
            const std::size_t used = parser_.put(c_.buffer.data(), ec);
            c_.buffer.consume(used);
            progressed = progressed || used > 0 || parser_.is_done();
            if (ec == bhttp::error::need_more) ec = {};
            if (ec || used == 0) break;
        }
        return progressed;
    }

    Connection& c_;
    Parser& parser_;
    bool expect_continue_;
    // When the first wait for the body began, and the body's bytes so far.
    std::optional<Clock::time_point> began_;
    std::uint64_t received_ = 0;
};

template <class Token>
auto wait_for_head_bytes(Watches& w, asio::mutable_buffer room, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [&w, room](auto handler) {
            w.handoff.offer(room);
            w.head_waiter.emplace(std::move(handler));
        },
        token);
}

// The next request's head into `parser`, as Beast's read of a head does. A
// peek still pending from the last request's departure watch receives the
// first bytes: it is the socket's waiting read already, and a read queued
// behind it would be served only on the loop's next turn.
asio::awaitable<void> read_head(Connection& c, Parser& parser, boost::system::error_code& ec) {
    Watches& w = *c.watches;
    if (w.peek_pending && c.buffer.size() == 0) {
        const std::size_t size = beast::read_size(c.buffer, kHeadReadPiece);
        auto [got, n] = co_await wait_for_head_bytes(w, c.buffer.prepare(size), kTuple);
        if (w.handoff.take_taken()) {
            c.buffer.commit(n);
            if (got) {
                // Nothing of a request came before the end.
                ec = got == asio::error::eof ? boost::system::error_code(bhttp::error::end_of_stream) : got;
                co_return;
            }
            c.buffer.consume(parser.put(c.buffer.data(), ec));
            // The whole head came, or it is refused.
            if (ec != bhttp::error::need_more) co_return;
            ec = {};
        } else if (got == asio::error::operation_aborted && (w.fired || w.evicted)) {
            ec = got;  // the wait was called off
            co_return;
        }
        // Otherwise the peek had ended before it had the room, its end not
        // yet handled: the head is read as usual.
    }
    co_await bhttp::async_read_header(c.reads, c.buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
}

Request request_from(Parser& parser) {
    const auto& h = parser.get();
    Request r;
    // HEAD is routed as GET; the reply then goes out without its body.
    r.method = h.method() == bhttp::verb::head ? std::string("GET") : std::string(h.method_string());
    r.target = std::string(h.target());
    r.version = h.version();
    r.headers.reserve(static_cast<std::size_t>(std::distance(h.begin(), h.end())));
    for (const auto& f : h) r.headers.add_copied(f.name_string(), f.value());
    return r;
}

bool wants_continue(const Parser& parser) {
    const auto& h = parser.get();
    if (h.version() < 11) return false;
    auto it = h.find(bhttp::field::expect);
    return it != h.end() && same_name(it->value(), "100-continue");
}

// Statuses that carry no body and no length.
bool bodiless(std::uint16_t status) { return status < 200 || status == 204 || status == 304; }

// What the socket takes of `pieces` (at most three) at once, without a
// wait: true when all of it went, false when the connection broke, none when
// the rest must wait for room (`sent` says how much went).
std::optional<bool> send_now(Connection& c, std::span<const std::string_view> pieces, std::size_t& sent) {
    const std::optional<std::size_t> taken = platform::send_without_waiting(c.socket.native_handle(), pieces);
    if (!taken) return false;
    sent = *taken;
    std::size_t total = 0;
    for (std::string_view p : pieces) total += p.size();
    if (sent < total) return std::nullopt;
    return true;
}

// `pieces` (at most three) past their first `sent` bytes, written as room
// comes; false when the connection broke.
asio::awaitable<bool> send_rest(Connection& c, std::span<const std::string_view> pieces, std::size_t sent) {
    std::array<asio::const_buffer, 3> rest;
    std::size_t left = 0;
    for (std::string_view p : pieces) {
        const std::size_t from = std::min(sent, p.size());
        sent -= from;
        if (from < p.size()) rest[left++] = asio::buffer(p.data() + from, p.size() - from);
    }
    std::tuple<boost::system::error_code, std::size_t> written =
        co_await asio::async_write(c.socket, std::span<const asio::const_buffer>(rest.data(), left), kTuple);
    co_return !std::get<0>(written);
}

// The pieces of a streamed reply as they come, each sent as it is taken: a
// chunk of its own for HTTP/1.1, the bytes alone for HTTP/1.0, whose end is
// the close. Written straight rather than through Beast's serializer, which
// hands every write's end back to the loop before the next piece is read.
// False when the connection broke.
asio::awaitable<bool> write_stream(Connection& c, bool chunked, bool events, ReplyStream& stream) {
    static constexpr std::string_view kChunkedComment = "3\r\n:\n\n\r\n", kComment = ":\n\n";
    const std::string_view ask = !events ? std::string_view{} : chunked ? kChunkedComment : kComment;
    Watches& w = *c.watches;
    std::string piece;
    http::ChunkSizeRoom size_line;
    for (;;) {
        piece.clear();
        bool more = false;
        bool broke = false;
        w.stream_ask = ask;
        try {
            more = co_await stream.next(piece);
        } catch (...) {
            broke = true;
        }
        w.stream_ask = {};
        if (broke) co_return false;
        if (const std::size_t left = std::exchange(w.stream_ask_left, 0)) {
            if (!co_await send_rest(c, std::span(&ask, 1), ask.size() - left)) co_return false;
        }
        if (more && piece.empty()) continue;
        if (!more && !chunked) co_return true;
        std::array<std::string_view, 3> out{http::kLastChunk, {}, {}};
        std::size_t count = 1;
        if (more && chunked) {
            out = {http::chunk_size_line(size_line, piece.size()), piece, http::kChunkEnd};
            count = 3;
        } else if (more) {
            out[0] = piece;
        }
        const std::span<const std::string_view> pieces(out.data(), count);
        std::size_t sent = 0;
        std::optional<bool> written = send_now(c, pieces, sent);
        if (!written) written = co_await send_rest(c, pieces, sent);
        if (!*written) co_return false;
        if (!more) co_return true;
    }
}

// How a reply goes out on this connection.
struct Framing {
    unsigned version = 11;
    bool close = false;
    bool head_only = false;  // the answer to HEAD: the header block alone
};

// Whether the reply's own headers leave its framing to the writer alone,
// so that its header block can be written as the serializer would, without
// building the serializer's field list.
bool plain_framing(const HeaderList& headers) {
    for (const Header& h : headers.items())
        if (same_name(h.name, "connection") || same_name(h.name, "content-length") ||
            same_name(h.name, "transfer-encoding"))
            return false;
    return true;
}

// The header block of a whole reply with plain framing and a body, byte for
// byte as the serializer writes it: the status line, the reply's headers in
// order (values trimmed), the keep-alive choice, then the length.
void whole_reply_head(std::string& out, const Reply& reply, Framing framing) {
    using text::put;
    auto trimmed = [](std::string_view value) {
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        return value;
    };
    constexpr std::string_view kClose = "Connection: close\r\n", kKeepAlive = "Connection: keep-alive\r\n",
                               kLength = "Content-Length: ";
    const unsigned code = reply.status;
    const char line[] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + framing.version / 10), '.',
                         static_cast<char>('0' + framing.version % 10), ' ', static_cast<char>('0' + code / 100),
                         static_cast<char>('0' + (code / 10) % 10), static_cast<char>('0' + code % 10), ' '};
    const std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
    char digits[24];
    const std::string_view length(digits, static_cast<std::size_t>(
                                              std::to_chars(digits, digits + sizeof digits, reply.body.size()).ptr - digits));
    // The longer of the two connection headers is counted: at most one goes.
    std::size_t size = sizeof line + reason.size() + 2 + kKeepAlive.size() + kLength.size() + length.size() + 4;
    for (const Header& h : reply.headers.items()) size += h.name.size() + 2 + trimmed(h.value).size() + 2;
    out.resize(size);
    char* at = out.data();
    at = put(at, {line, sizeof line});
    at = put(at, reason);
    at = put(at, "\r\n");
    for (const Header& h : reply.headers.items()) {
        at = put(at, h.name);
        at = put(at, ": ");
        at = put(at, trimmed(h.value));
        at = put(at, "\r\n");
    }
    if (framing.version >= 11 && framing.close) at = put(at, kClose);
    if (framing.version < 11 && !framing.close) at = put(at, kKeepAlive);
    at = put(at, kLength);
    at = put(at, length);
    at = put(at, "\r\n\r\n");
    out.resize(static_cast<std::size_t>(at - out.data()));
}

// Writes the reply; false when the connection broke. A streamed reply is
// chunked for HTTP/1.1 and close-delimited for HTTP/1.0, which has no chunks
// (the caller closes after it).
// Any reply but a plain whole one, through Beast's serializer.
asio::awaitable<bool> write_serialized_reply(Connection& c, Reply& reply, Framing framing) {
    bhttp::response<bhttp::buffer_body> res;
    res.result(reply.status);
    res.version(framing.version);
    for (const Header& h : reply.headers.items()) res.insert(h.name, h.value);
    res.keep_alive(!framing.close);
    boost::system::error_code ec;
    if (!reply.stream) {
        if (!bodiless(reply.status)) res.content_length(reply.body.size());
        res.body().data = reply.body.empty() || framing.head_only ? nullptr : reply.body.data();
        res.body().size = framing.head_only ? 0 : reply.body.size();
        res.body().more = false;
        bhttp::response_serializer<bhttp::buffer_body> sr(res);
        if (framing.head_only) co_await bhttp::async_write_header(c.socket, sr, asio::redirect_error(asio::use_awaitable, ec));
        else co_await bhttp::async_write(c.socket, sr, asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
    }
    res.chunked(framing.version >= 11);
    res.body().data = nullptr;
    res.body().more = true;
    bhttp::response_serializer<bhttp::buffer_body> sr(res);
    co_await bhttp::async_write_header(c.socket, sr, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    if (framing.head_only) co_return true;  // the stream is dropped unread
    const std::string* type = reply.headers.first("content-type");
    const bool events = type && std::string_view(*type).starts_with("text/event-stream");
    const bool written = co_await write_stream(c, framing.version >= 11, events, *reply.stream);
    co_return written;
}

bool plain_whole(const Reply& reply, Framing framing) {
    return !reply.stream && !framing.head_only && !bodiless(reply.status) && reply.status <= 999 &&
           plain_framing(reply.headers);
}

// A plain whole reply goes out as its head and body in one gathered write,
// as far as the socket takes it at once, without a wait: all of it, for most
// replies. True or false when the reply is done with (sent, or the connection
// broke); none when the rest must wait for room (`sent` says how much went)
// or the reply isn't a plain whole one.
std::optional<bool> write_reply_now(Connection& c, const Reply& reply, Framing framing, std::size_t& sent) {
    sent = 0;
    if (!plain_whole(reply, framing)) return std::nullopt;
    whole_reply_head(c.head, reply, framing);
    const std::array<std::string_view, 2> pieces{c.head, reply.body};
    const std::optional<bool> done = send_now(c, pieces, sent);
    if (done == true && c.head.capacity() > 16 * 1024) std::string().swap(c.head);
    return done;
}

// The reply, or what write_reply_now() left of it. Kept apart from the
// serializer's path, whose frame is too large for the loop's recycled frames
// and would cost an allocation on every reply.
asio::awaitable<bool> write_reply(Connection& c, Reply& reply, Framing framing, std::size_t sent = 0) {
    if (!plain_whole(reply, framing)) co_return co_await write_serialized_reply(c, reply, framing);
    if (sent == 0) whole_reply_head(c.head, reply, framing);
    const std::array<std::string_view, 2> pieces{c.head, reply.body};
    const bool written = co_await send_rest(c, pieces, sent);
    if (c.head.capacity() > 16 * 1024) std::string().swap(c.head);
    co_return written;
}

}  // namespace

PeerAddress peer_address_of(const tcp::endpoint& ep) {
    PeerAddress p;
    p.port = ep.port();
    const asio::ip::address a = ep.address();
    if (a.is_v4()) {
        p = PeerAddress::ipv4(a.to_v4().to_uint(), ep.port());
    } else {
        p.v6 = true;
        const auto bytes = a.to_v6().to_bytes();
        std::copy(bytes.begin(), bytes.end(), p.bytes.begin());
    }
    return p;
}

namespace {

// Why a request head can't be served, with the status it is refused with:
// HTTP/1.1 names exactly one Host (none is fine for HTTP/1.0), and a body's
// only transfer coding this reads is chunked.
std::optional<std::pair<std::uint16_t, std::string_view>> head_refusal(const Parser& parser) {
    const auto& h = parser.get();
    const auto hosts = h.equal_range(bhttp::field::host);
    const auto host_count = std::distance(hosts.first, hosts.second);
    if (host_count > 1 || (host_count == 0 && h.version() >= 11))
        return std::pair<std::uint16_t, std::string_view>{400, "the request must name its host once"};
    const auto codings = h.equal_range(bhttp::field::transfer_encoding);
    for (auto it = codings.first; it != codings.second; ++it) {
        std::string_view list = it->value();
        while (!list.empty()) {
            const std::size_t comma = list.find(',');
            std::string_view coding = list.substr(0, comma);
            coding = coding.substr(0, coding.find(';'));
            while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
            while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
            if (!coding.empty() && !same_name(coding, "chunked"))
                return std::pair<std::uint16_t, std::string_view>{
                    501, "the request's transfer coding isn't one Tarnwick Strell reads"};
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        }
    }
    return std::nullopt;
}

// The connection's task: every request until the client closes, asks to
// close, breaks a limit or goes away. Its cancellation slot is bound to
// `gone`, which the departure watch emits. While it waits for a request it
// may yield its slot to a newer connection.
asio::awaitable<void> serve_connection(tcp::socket socket, ConnectionRole role, ServerSettings settings,
                                       ConnectionSlot slot, std::shared_ptr<asio::cancellation_signal> gone) {
    Connection c(std::move(socket), settings, std::move(gone));
    auto log_connection_error = [&role](const boost::system::error_code& ec) {
        LOG_DEBUG(role.log_target, role.error_message, {"error", ec.message()});
    };
    slot.set_closer(closer_of(c.watches));
    c.slot = &slot;
    c.log_target = role.log_target;
    for (;;) {
        // The room a large body took is let go while the connection waits.
        if (c.buffer.size() == 0 && c.buffer.capacity() > kKeptBuffer) c.buffer.shrink_to_fit();
        // The last request's parser is gone: its fields' room is free again.
        c.head_room.fields.release();
        Parser parser(std::piecewise_construct, std::make_tuple(),
                      std::make_tuple(std::pmr::polymorphic_allocator<char>(&c.head_room.fields)));
        parser.header_limit(static_cast<std::uint32_t>(settings.head_size_limit));
        parser.body_limit(boost::none);
        boost::system::error_code ec;
        c.limit_read(Clock::now() + settings.head_time_limit);
        c.watches->waiting_for_head = true;
        slot.idle();
        co_await read_head(c, parser, ec);
        c.watches->waiting_for_head = false;
        // A newer connection took the slot meanwhile: this request, when
        // its head came first, is the last one.
        const bool kept = slot.busy();
        if (c.read_timed_out(ec)) {
            log_connection_error(asio::error::timed_out);
            break;
        }
        if (c.watches->evicted && ec == asio::error::operation_aborted) {
            LOG_DEBUG(role.log_target, "idle connection closed for a new one");
            break;
        }
        if (ec == bhttp::error::end_of_stream) break;  // closed between requests
        if (ec) {
            const bool too_big = ec == bhttp::error::header_limit;
            if (!is_departure(ec)) {
                // Answered so the client knows why, then closed: the rest of
                // the stream can't be read as requests.
                Reply refusal = too_big ? error_reply(role.anthropic, 431, "the request's headers are larger than "
                                                                           "Tarnwick Strell takes (64 KiB)",
                                                      OriginContext{})
                                        : error_reply(role.anthropic, 400, body_error_text(BodyReadError::Unreadable),
                                                      OriginContext{});
                const Framing closing{11, true, false};
                (void)co_await write_reply(c, refusal, closing);
            }
            log_connection_error(ec);
            break;
        }
        const unsigned version = parser.get().version();
        if (auto refused = head_refusal(parser)) {
            // Its body, if any, can't be read as the framing says: closed after.
            Reply refusal = error_reply(role.anthropic, refused->first, refused->second, OriginContext{});
            const Framing closing{version, true, false};
            (void)co_await write_reply(c, refusal, closing);
            break;
        }
        const bool keep_alive = parser.get().keep_alive() && kept;
        const bool head_only = parser.get().method() == bhttp::verb::head;
        Request request = request_from(parser);
        const bool anthropic_shape = role.anthropic || is_anthropic_path(request.path());
        if (role.drain && role.drain->refusing.load(std::memory_order_relaxed)) {
            Reply refusal = error_reply(anthropic_shape, 503, kStoppingRefusalText, OriginContext{});
            refusal.headers.add("retry-after", "5");
            const Framing closing{version, true, head_only};
            (void)co_await write_reply(c, refusal, closing);
            break;
        }
        const InFlightRequest in_flight(role.drain.get());
        request.body = std::make_unique<WireBody>(c, parser, wants_continue(parser));
        c.watches->before_reply = true;
        if (parser.is_done()) c.watch_departure();
        // The request routed and answered, or nothing when the client went
        // away first: its request is then dropped as if cancelled.
        std::optional<Reply> answered;
        try {
            answered.emplace(co_await role.answer(std::move(request)));
        } catch (const boost::system::system_error& e) {
            if (e.code() != asio::error::operation_aborted) throw;
        }
        if (c.cut_short && !c.departed()) {
            Reply refusal = error_reply(anthropic_shape, 400, kCutShort, OriginContext{});
            const Framing closing{version, true, false};
            (void)co_await write_reply(c, refusal, closing);
        }
        if (!answered || c.departed()) break;
        Reply& reply = *answered;
        c.watches->before_reply = false;  // the reply begins
        // A body left unread can't be skipped safely, and a stream to an
        // HTTP/1.0 client ends with the connection: either way it closes.
        const bool close = !keep_alive || !parser.is_done() || c.given_away ||
                           (reply.stream && version < 11 && !head_only);
        // A whole reply goes out at once; a streamed one ends as soon as the
        // client goes away.
        if (!reply.stream || head_only) c.end_departure_watch();
        bool written = false;
        try {
            const Framing framing{version, close, head_only};
            std::size_t sent = 0;
            std::optional<bool> now = write_reply_now(c, reply, framing, sent);
            if (!now) now = co_await write_reply(c, reply, framing, sent);
            written = *now;
        } catch (const boost::system::system_error& e) {
            if (e.code() != asio::error::operation_aborted) throw;
        }
        c.end_departure_watch();
        if (!written || c.departed()) {
            log_connection_error(asio::error::connection_aborted);
            break;
        }
        if (close) break;
    }
    boost::system::error_code ignored;
    c.socket.shutdown(tcp::socket::shutdown_send, ignored);
    c.socket.close(ignored);
    slot.release();
}

}  // namespace

namespace {

constexpr std::string_view kTooManyOpen = "Tarnwick Strell has as many connections open as it takes; try again in a moment";
// Refused connections waiting for their request at the most, each holding a
// file for a moment.
constexpr int kMostLingering = 32;
std::atomic<int> g_lingering{0};

// The refusal's bytes, made once for each shape.
const std::string& refusal_bytes(bool anthropic) {
    static const std::array<std::string, 2> made = [] {
        std::array<std::string, 2> out;
        for (const bool shape : {false, true}) {
            Reply refusal = error_reply(shape, 503, kTooManyOpen, OriginContext{});
            refusal.headers.add("retry-after", "1");
            std::string& bytes = out[shape ? 1 : 0];
            whole_reply_head(bytes, refusal, Framing{11, true, false});
            bytes += refusal.body;
        }
        return out;
    }();
    return made[anthropic ? 1 : 0];
}

// What the refused client sends is read and dropped until it closes, or the
// time is up: a close with its bytes unread would reset the connection, and
// the refusal with it.
asio::awaitable<void> linger_and_close(tcp::socket socket, std::chrono::milliseconds linger) {
    struct Counted {
        ~Counted() { g_lingering.fetch_sub(1, std::memory_order_relaxed); }
    } counted;
    asio::steady_timer timer(socket.get_executor(), linger);
    timer.async_wait([&socket](const boost::system::error_code& ec) {
        boost::system::error_code ignored;
        if (!ec) socket.cancel(ignored);
    });
    std::array<char, 4096> sink;
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
        if (ec) break;
    }
    timer.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
}

}  // namespace

void refuse_connection(tcp::socket socket, bool anthropic, std::chrono::milliseconds linger) {
    const std::string_view bytes = refusal_bytes(anthropic);
    boost::system::error_code ignored;
    // A new connection's socket has room for it all.
    const bool sent = platform::send_without_waiting(socket.native_handle(), std::span(&bytes, 1)).has_value();
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    if (!sent || g_lingering.fetch_add(1, std::memory_order_relaxed) >= kMostLingering) {
        if (sent) g_lingering.fetch_sub(1, std::memory_order_relaxed);
        socket.close(ignored);
        return;
    }
    auto ex = socket.get_executor();
    runtime::spawn(std::move(ex), "refused connection", linger_and_close(std::move(socket), linger));
}

void spawn_http_connection(tcp::socket socket, ConnectionRole role, ServerSettings settings, ConnectionSlot slot) {
    auto gone = std::make_shared<asio::cancellation_signal>();
    auto ex = socket.get_executor();
    runtime::spawn(std::move(ex), std::string(role.task_name),
                   serve_connection(std::move(socket), std::move(role), std::move(settings), std::move(slot), gone),
                   {}, gone);
}

void spawn_connection(tcp::socket socket, PeerAddress peer, std::shared_ptr<const GatewayContext> context,
                      ServerSettings settings, ConnectionSlot slot) {
    ConnectionRole role;
    role.drain = context->drain;
    role.answer = [peer, context = std::move(context), reads = GatewayReads{}](Request request) mutable {
        return route_request(std::move(request), peer, *context, reads);
    };
    role.task_name = "proxy connection";
    role.log_target = kServeTarget;
    role.error_message = "proxy connection error";
    spawn_http_connection(std::move(socket), std::move(role), std::move(settings), std::move(slot));
}

}  // namespace strell_core::serve
