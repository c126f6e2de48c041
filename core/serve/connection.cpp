#include "core/serve/connection.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <exception>
#include <optional>
#include <tuple>

#include "core/log/log.hpp"
#include "core/runtime/notify.hpp"
#include "core/serve/errors.hpp"
#include "core/serve/request.hpp"
#include "core/serve/router.hpp"

namespace strell_core::serve {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Parser = bhttp::request_parser<bhttp::buffer_body>;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The client has gone: the request's task is dropped as if cancelled.
[[noreturn]] void client_gone() { throw boost::system::system_error(asio::error::operation_aborted); }

bool is_departure(const boost::system::error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::error::connection_aborted;
}

// What a connection keeps between its requests.
struct Connection {
    Connection(tcp::socket s, const ServerSettings& settings) : socket(std::move(s)), timer(socket.get_executor()),
                                                                settings(settings) {}
    tcp::socket socket;
    beast::flat_buffer buffer;
    asio::steady_timer timer;
    const ServerSettings& settings;
};

// Runs `op` until `deadline`; false when the deadline came first (the
// operation is cancelled then).
template <class Op>
asio::awaitable<bool> before(Connection& c, Clock::time_point deadline, Op op) {
    c.timer.expires_at(deadline);
    auto wait = c.timer.async_wait(kTuple);
    auto first = co_await (std::move(op) || std::move(wait));
    co_return first.index() == 0;
}

// The request body as the handlers read it, straight from the connection.
class WireBody final : public BodyStream {
public:
    WireBody(Connection& c, Parser& parser, runtime::Notify done, bool expect_continue)
        : c_(c), parser_(parser), done_(std::move(done)), expect_continue_(expect_continue) {}

    bool known_empty() const override {
        const auto& h = parser_.get();
        return parser_.is_done() && !h.has_content_length() && !h.chunked();
    }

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
        const std::size_t old = out.size();
        out.resize(old + max);
        auto& body = parser_.get().body();
        body.data = out.data() + old;
        body.size = max;
        boost::system::error_code ec;
        auto read = bhttp::async_read_some(c_.socket, c_.buffer, parser_, asio::redirect_error(asio::use_awaitable, ec));
        const bool in_time = co_await before(c_, deadline, std::move(read));
        out.resize(old + (max - body.size));
        body.data = nullptr;
        if (!in_time) co_return BodyStep::TimedOut;
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec && is_departure(ec)) client_gone();
        if (ec) co_return BodyStep::Failed;
        if (parser_.is_done()) done_.notify_one();
        co_return out.size() == old && parser_.is_done() ? BodyStep::End : BodyStep::Data;
    }

private:
    Connection& c_;
    Parser& parser_;
    runtime::Notify done_;
    bool expect_continue_;
};

// Completes when the client goes away while its request is handled (or
// when called off, which only a race it lost does); never otherwise. Watching starts once the body has been read (the handler reads
// the socket until then) and only while no pipelined request waits.
asio::awaitable<void> departure(Connection& c, Parser& parser, runtime::Notify body_done) {
    if (!parser.is_done()) co_await body_done.notified();
    if (c.buffer.size() == 0) {
        for (;;) {
            boost::system::error_code ec;
            co_await c.socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
            // Called off: the answer won. Returning is quiet where a wait
            // started now would throw the cancellation.
            if (ec == asio::error::operation_aborted) co_return;
            char probe = 0;
            const ssize_t n = ::recv(c.socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return;
            if (n > 0) break;  // the next request is on its way
        }
    }
    runtime::Notify never;
    co_await never.notified();
}

// The request routed and answered, or nothing when its body read found the
// client gone. It ends with a value whatever happens (a failure lands in
// `failure`): `||` waits for a branch that succeeds, so a branch that threw
// would leave it waiting on the departure watch, which sees no departure
// until the body is read.
asio::awaitable<std::optional<Reply>> answer(Request request, PeerAddress peer,
                                             std::shared_ptr<const GatewayContext> context,
                                             std::exception_ptr& failure) {
    std::optional<Reply> answered;
    try {
        Reply reply = co_await route_request(std::move(request), peer, std::move(context));
        answered.emplace(std::move(reply));
    } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted) failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    co_return answered;
}

Request request_from(Parser& parser) {
    const auto& h = parser.get();
    Request r;
    // HEAD is routed as GET; the reply then goes out without its body.
    r.method = h.method() == bhttp::verb::head ? std::string("GET") : std::string(h.method_string());
    r.target = std::string(h.target());
    r.version = h.version();
    for (const auto& f : h) r.headers.add(std::string(f.name_string()), std::string(f.value()));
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

// The pieces of a streamed reply as they come; false when the connection broke.
asio::awaitable<bool> write_stream(Connection& c, bhttp::response<bhttp::buffer_body>& res,
                                   bhttp::response_serializer<bhttp::buffer_body>& sr, ReplyStream& stream) {
    boost::system::error_code ec;
    std::string piece;
    for (;;) {
        piece.clear();
        bool more = false;
        bool broke = false;
        try {
            more = co_await stream.next(piece);
        } catch (...) {
            broke = true;
        }
        if (broke) co_return false;
        if (more && piece.empty()) continue;
        res.body().data = more ? piece.data() : nullptr;
        res.body().size = more ? piece.size() : 0;
        res.body().more = more;
        co_await bhttp::async_write(c.socket, sr, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) co_return false;
        if (!more) co_return true;
    }
}

// How a reply goes out on this connection.
struct Framing {
    unsigned version = 11;
    bool close = false;
    bool head_only = false;  // the answer to HEAD: the header block alone
};

// Writes the reply; false when the connection broke. A streamed reply is
// chunked for HTTP/1.1 and close-delimited for HTTP/1.0, which has no chunks
// (the caller closes after it). With `gone`, a streamed reply also ends as
// soon as the client goes away, so that whatever produces it (an upstream
// request) is dropped at once rather than at the next piece.
asio::awaitable<bool> write_reply(Connection& c, Reply& reply, Framing framing,
                                  std::function<asio::awaitable<void>()> gone = {}) {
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
    if (!gone) {
        const bool written = co_await write_stream(c, res, sr, *reply.stream);
        co_return written;
    }
    auto writing = write_stream(c, res, sr, *reply.stream);
    auto departed = gone();
    auto first = co_await (std::move(writing) || std::move(departed));
    if (first.index() == 1) co_return false;
    co_return std::get<0>(first);
}

void log_connection_error(const boost::system::error_code& ec) {
    LOG_DEBUG(kServeTarget, "proxy connection error", {"error", ec.message()});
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

asio::awaitable<void> serve_connection(tcp::socket socket, PeerAddress peer,
                                       std::shared_ptr<const GatewayContext> context, ServerSettings settings,
                                       runtime::Semaphore::Permit permit) {
    Connection c(std::move(socket), settings);
    for (;;) {
        Parser parser;
        parser.header_limit(static_cast<std::uint32_t>(settings.head_size_limit));
        parser.body_limit(boost::none);
        boost::system::error_code ec;
        auto head = bhttp::async_read_header(c.socket, c.buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        const bool in_time = co_await before(c, Clock::now() + settings.head_time_limit, std::move(head));
        if (!in_time) {
            log_connection_error(asio::error::timed_out);
            break;
        }
        if (ec == bhttp::error::end_of_stream) break;  // closed between requests
        if (ec) {
            const bool too_big = ec == bhttp::error::header_limit;
            if (!is_departure(ec)) {
                // Answered so the client knows why, then closed: the rest of
                // the stream can't be read as requests.
                Reply refusal = too_big ? error_reply(false, 431, "the request's headers are larger than Tarnwick "
                                                                  "Strell takes (64 KiB)", OriginContext{})
                                        : error_reply(false, 400, body_error_text(BodyReadError::Unreadable),
                                                      OriginContext{});
                (void)co_await write_reply(c, refusal, Framing{11, true, false});
            }
            log_connection_error(ec);
            break;
        }
        const unsigned version = parser.get().version();
        const bool keep_alive = parser.get().keep_alive();
        const bool head_only = parser.get().method() == bhttp::verb::head;
        runtime::Notify body_done;
        Request request = request_from(parser);
        request.body = std::make_unique<WireBody>(c, parser, body_done, wants_continue(parser));
        std::optional<Reply> answered;
        std::exception_ptr failure;
        auto routed = answer(std::move(request), peer, context, failure);
        auto gone = departure(c, parser, body_done);
        auto first = co_await (std::move(routed) || std::move(gone));
        if (first.index() == 0) {
            if (failure) std::rethrow_exception(failure);
            answered = std::move(std::get<0>(first));
        }
        if (!answered) break;  // the client went away; its request was dropped
        Reply& reply = *answered;
        // A body left unread can't be skipped safely, and a stream to an
        // HTTP/1.0 client ends with the connection: either way it closes.
        const bool close = !keep_alive || !parser.is_done() || (reply.stream && version < 11 && !head_only);
        auto watch = [&c, &parser, body_done]() { return departure(c, parser, body_done); };
        const bool written = co_await write_reply(c, reply, Framing{version, close, head_only}, watch);
        if (!written) {
            log_connection_error(asio::error::connection_aborted);
            break;
        }
        if (close) break;
    }
    boost::system::error_code ignored;
    c.socket.shutdown(tcp::socket::shutdown_send, ignored);
    c.socket.close(ignored);
    permit.release();
}

}  // namespace strell_core::serve
