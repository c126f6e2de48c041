/*
 * Runs the server on one io_context and one thread, which the accept loop and a coroutine for each
 * connection share. A connection feeds what it reads to a RequestReader, logs the finished
 * request, asks the routes for a handler and plays the reply's steps onto the socket, then goes on
 * with the next request or ends. The test's thread meets this work in two ways: through the
 * routes, log and counters under one mutex, with a condition variable for waiting, or by posting
 * to the io thread, which alone touches the connection table. The constructor already listens, so
 * the port is known before start() lets anyone in.
 */
#include "tests/support/http_stand_in.hpp"

#include <boost/asio/co_spawn.hpp>

#include "core/runtime/spawn.hpp"
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/http_request_reader.hpp"
#include "tests/support/stand_in_io.hpp"
#include "tests/support/patience.hpp"

namespace strell_test_support {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// ---- server ----

namespace {

// The serve coroutine holds the shared_ptr and so decides how long a connection lives; the
// server's table has only weak ones.
struct Conn {
    std::uint64_t id = 0;
    std::unique_ptr<Io> io;
    // True only while serve waits in a read and has nothing of a next request yet. Read and
    // written on the io thread, hence no lock.
    bool idle = false;
};

struct Route {
    std::string method;
    std::string path;
    StandInHandler handler;
    bool slow = false;
};

bool route_matches(const Route& r, const StandInRequest& req) {
    if (r.method != "*" && r.method != req.method) return false;
    if (!r.path.empty() && r.path.back() == '*')
        return req.path.compare(0, r.path.size() - 1, r.path, 0, r.path.size() - 1) == 0;
    return r.path == req.path;
}

// What a played script leaves behind: Open allows a next request, Closed also covers a failed
// write, and Silent makes serve hold the connection.
enum class End { Open, Closed, Silent };

}  // namespace

struct HttpStandIn::Impl {
    // Declared before the acceptor, which is built on it, so that it is destroyed after it.
    asio::io_context ioc;
    StandInOptions options;
    std::unique_ptr<TlsServerContext> tls;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::uint16_t port = 0;
    std::thread thread;
    std::map<std::uint64_t, std::weak_ptr<Conn>> conns;  // io thread only

    // Guards routes, log, accepted and closed, which the test's thread and the io thread both use.
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<Route> routes;
    std::vector<StandInRequest> log;
    std::size_t accepted = 0, closed = 0;

    template <class F>
    void record(F&& f) {
        {
            std::lock_guard<std::mutex> lock(mu);
            f();
        }
        // Notified after the lock is released, so a woken waiter can take it at once.
        cv.notify_all();
    }
    // The predicate runs with mu held, so it must read the fields directly: calling requests() in
    // it would lock mu a second time. Returns false when the time, as adjusted by patience(), runs
    // out and the predicate still doesn't hold.
    template <class P>
    bool wait(std::chrono::milliseconds limit, P&& pred) const {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, strell_test_support::patience(limit), pred);
    }

    // The route's handler for the request, and whether it may block.
    std::pair<StandInHandler, bool> route_for(const StandInRequest& req) {
        // The handler is copied out, so it runs without the lock: it may call on() or requests()
        // on the same server, and a route added meanwhile can't move it away.
        std::lock_guard<std::mutex> lock(mu);
        for (const auto& r : routes)
            if (route_matches(r, req)) return {r.handler, r.slow};
        return {[](const StandInRequest& q) { return StandInReply::text("no route for " + q.method + " " + q.path, 404); },
                false};
    }
};

namespace {

using Step = StandInReply::Step;

// Suspends only the calling coroutine. A timer error lands in ec and is dropped, so a cancelled
// pause just ends early instead of throwing.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The first switch gathers the head as text, the second performs the other steps. For
// status(200).length(10).send("12345") the head grows over two steps, goes out when the piece is
// reached, and "12345" follows in a second write.
asio::awaitable<End> run_script(Io& io, const StandInReply& reply) {
    std::string head;
    bool head_pending = false, chunked = false, framed = false;
    for (const Step& s : reply.steps()) {
        switch (s.kind) {
            case Step::Kind::Status:
                head = "HTTP/1.1 " + std::to_string(s.n) + " " + s.a + "\r\n";
                head_pending = true;
                break;
            case Step::Kind::Header: head += s.a + ": " + s.b + "\r\n"; break;
            case Step::Kind::Length:
                head += "Content-Length: " + std::to_string(s.n) + "\r\n";
                framed = true;
                break;
            case Step::Kind::Chunked:
                head += "Transfer-Encoding: chunked\r\n";
                chunked = framed = true;
                break;
            default: break;
        }
        // Relies on the order of Step::Kind: the head's kinds come first and Chunked is the last
        // of them. A new kind for the head has to be placed before it.
        if (s.kind <= Step::Kind::Chunked) continue;
        // The head leaves before whichever step comes next, even a Delay, Wait or Silence, so a
        // client can see the status while the body is held back.
        if (head_pending) {
            head += "\r\n";
            head_pending = false;
            Rw w = co_await io.write(head);
            if (w.ec) co_return End::Closed;
        }
        switch (s.kind) {
            case Step::Kind::Piece: {
                std::string bytes = s.a;
                if (chunked) {
                    // Room for the 16 hex digits of a 64-bit size, CRLF and the terminating zero.
                    // A piece of 12 bytes goes out as "c", CRLF, the bytes, CRLF, all in one
                    // write.
                    char size[24];
                    int n = std::snprintf(size, sizeof size, "%zx\r\n", s.a.size());
                    bytes = std::string(size, static_cast<std::size_t>(n)) + s.a + "\r\n";
                }
                Rw w = co_await io.write(bytes);
                if (w.ec) co_return End::Closed;
                break;
            }
            case Step::Kind::Raw: {
                Rw w = co_await io.write(s.a);
                if (w.ec) co_return End::Closed;
                break;
            }
            case Step::Kind::Delay: co_await pause(s.d); break;
            // Polled, because a gate is just a flag that another thread sets; nothing would wake
            // the coroutine.
            case Step::Kind::Wait:
                while (!s.gate->is_open()) co_await pause(std::chrono::milliseconds(1));
                break;
            case Step::Kind::Silence: co_return End::Silent;
            case Step::Kind::Reset: io.reset(); co_return End::Closed;
            case Step::Kind::Close: io.close(); co_return End::Closed;
            default: break;
        }
    }
    // The script ended without a step after the head. A HEAD reply from file_reply announces its
    // length but has no piece; `framed` keeps that length from being followed by a second
    // Content-Length.
    if (head_pending) {
        // A bare status: an empty body.
        if (!framed) head += "Content-Length: 0\r\n";
        head += "\r\n";
        Rw w = co_await io.write(head);
        if (w.ec) co_return End::Closed;
    } else if (chunked) {
        // Silence, Reset and Close have returned before this point, so a script ending in one of
        // them leaves the chunked body without its last chunk.
        Rw w = co_await io.write("0\r\n\r\n");
        if (w.ec) co_return End::Closed;
    }
    co_return End::Open;
}

asio::awaitable<void> serve(HttpStandIn::Impl* impl, std::shared_ptr<Conn> conn) {
    Io& io = *conn->io;
    error_code started = co_await io.start();
    // Counted as closed although it never carried a request, since accept_loop has already counted
    // it as accepted.
    if (started) {
        io.close();
        impl->record([&] { ++impl->closed; });
        co_return;
    }
    std::vector<char> buf(64 * 1024);
    // Outlives the reader, which is new for each request: bytes that arrive behind the end of one
    // request are kept here and tried first for the next, before any read.
    std::string pending;
    bool open = true;
    while (open) {
        RequestReader reader;
        while (!reader.done()) {
            error_code ec;
            if (!pending.empty()) {
                std::size_t used = reader.put(pending, ec);
                pending.erase(0, used);
                // Input the parser refuses ends the connection without a reply and without an
                // entry in the log.
                if (ec) {
                    open = false;
                    break;
                }
                if (reader.done()) break;
            }
            // All three conditions are needed: a request that has arrived in part must not count
            // as idle, or close_idle_connections would cut it off.
            conn->idle = pending.empty() && !reader.header_done() && reader.request().method.empty();
            Rw r = co_await io.read(buf.data(), buf.size());
            conn->idle = false;
            if (r.ec) {
                open = false;
                break;
            }
            pending.append(buf.data(), r.n);
        }
        if (!open) break;
        StandInRequest req = std::move(reader.request());
        req.connection = conn->id;
        // Logged before the handler runs, so wait_for_requests can return while the reply is still
        // held at a gate.
        impl->record([&] { impl->log.push_back(req); });
        auto [handler, slow] = impl->route_for(req);
        std::optional<StandInReply> reply;
        // A plain handler runs right here on the io thread; if it blocked, every connection of
        // this server would stand still.
        if (!slow) {
            reply.emplace(handler(req));
        } else {
            // Off the server's thread, so that its other connections go on.
            auto answered = std::async(std::launch::async, [handler, req] { return handler(req); });
            // A std::future can't be awaited by the coroutine, so it is polled; get() then passes
            // on what the handler threw. A future from std::async waits in its destructor, so a
            // handler that never returns also holds up the destruction of this coroutine.
            while (answered.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                co_await pause(std::chrono::milliseconds(1));
            reply.emplace(answered.get());
        }
        End end = co_await run_script(io, *reply);
        if (end == End::Silent) {
            // Held open, nothing more read or sent, until the server stops.
            co_await pause(std::chrono::hours(24));
            break;
        }
        if (end == End::Closed || !reader.keep_alive()) break;
    }
    // Also reached after a script has closed or reset the connection itself, so close() can come a
    // second time.
    io.close();
    impl->conns.erase(conn->id);
    // Counted last: whoever wakes from wait_for_closed finds the socket's close already called.
    impl->record([&] { ++impl->closed; });
}

asio::awaitable<void> accept_loop(HttpStandIn::Impl* impl) {
    while (true) {
        error_code ec;
        tcp::socket s = co_await impl->acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) continue;
        // Small pieces go out at once instead of waiting to be merged with later ones. A failure
        // to set the option is ignored.
        s.set_option(tcp::no_delay(true), ec);
        auto conn = std::make_shared<Conn>();
        // The id is the new count itself, taken under the lock: the first connection gets 1, the
        // second 2.
        impl->record([&] { conn->id = ++impl->accepted; });
        conn->io = impl->tls ? tls_io(std::move(s), *impl->tls) : plain_io(std::move(s));
        impl->conns[conn->id] = conn;
        strell_core::runtime::spawn(impl->ioc.get_executor(), "stand-in connection", serve(impl, conn));
    }
}

}  // namespace

HttpStandIn::HttpStandIn(StandInOptions options) : impl_(std::make_shared<Impl>()) {
    Impl& s = *impl_;
    s.options = std::move(options);
    // With only one of the two files set the server speaks plain HTTP.
    if (!s.options.tls_cert_file.empty() && !s.options.tls_key_file.empty()) {
        s.tls = std::make_unique<TlsServerContext>(s.options.tls_cert_file, s.options.tls_key_file);
    }
    s.acceptor = std::make_unique<tcp::acceptor>(s.ioc);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), s.options.port);
    s.acceptor->open(ep.protocol());
    // Has to come before bind; it lets a fixed port be taken again while old connections on it are
    // still winding down.
    s.acceptor->set_option(asio::socket_base::reuse_address(true));
    s.acceptor->bind(ep);
    s.acceptor->listen();
    // With port 0 the system chooses one at bind, so the real number is read back here.
    s.port = s.acceptor->local_endpoint().port();
    if (!s.options.deferred) start();
}

// A second call finds the thread joinable and does nothing. That check takes no lock, so calls
// must not run at the same time.
void HttpStandIn::start() {
    Impl& s = *impl_;
    if (s.thread.joinable()) return;
    // Spawned before the thread starts, because run() returns at once when the context has no
    // work.
    strell_core::runtime::spawn(s.ioc.get_executor(), "stand-in accept loop", accept_loop(&s));
    s.thread = std::thread([&s] { s.ioc.run(); });
}

// stop() makes run() return without finishing the coroutines, so open connections are not counted
// as closed. The join comes before Impl goes away, as the thread uses it to the end. A deferred
// server that was never started has no thread to join.
HttpStandIn::~HttpStandIn() {
    impl_->ioc.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

// Needs no lock: the port is set in the constructor, before the thread exists, and not changed
// later.
std::uint16_t HttpStandIn::port() const { return impl_->port; }

std::string HttpStandIn::base_url(std::string_view host) const {
    return std::string(impl_->tls ? "https://" : "http://") + std::string(host) + ":" + std::to_string(impl_->port);
}

// Routes are searched in the order they were added, so a later route can't replace an earlier one
// that matches the same request.
void HttpStandIn::on(std::string method, std::string path, StandInHandler handler) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->routes.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

void HttpStandIn::on_slow(std::string method, std::string path, StandInHandler handler) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->routes.push_back(Route{std::move(method), std::move(path), std::move(handler), true});
}

void HttpStandIn::on(std::string method, std::string path, StandInReply reply) {
    on(std::move(method), std::move(path), [reply](const StandInRequest&) { return reply; });
}

void HttpStandIn::file(std::string path, std::string content) {
    // One copy of the content serves both the GET and the HEAD route.
    auto shared = std::make_shared<std::string>(std::move(content));
    StandInHandler h = [shared](const StandInRequest& req) { return file_reply(req, *shared); };
    on("GET", path, h);
    on("HEAD", std::move(path), h);
}

std::vector<StandInRequest> HttpStandIn::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->log;
}

// n counts from the server's start, not from this call: to wait for one more after three, ask for
// 4.
bool HttpStandIn::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
    return impl_->wait(limit, [&] { return impl_->log.size() >= n; });
}

std::size_t HttpStandIn::connections_accepted() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->accepted;
}

std::size_t HttpStandIn::connections_closed() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->closed;
}

bool HttpStandIn::wait_for_closed(std::size_t n, std::chrono::milliseconds limit) const {
    return impl_->wait(limit, [&] { return impl_->closed >= n; });
}

std::string http_stand_in_program() { return STRELL_SUPPORT_PROGRAMS_DIR "/strell_http_stand_in"; }

// Runs on the io thread, where `conns` and `idle` belong, and blocks until that is done. The
// server must have been started, and a handler running on the io thread must not call this, or the
// wait never ends. It doesn't wait for the connections to be counted as closed; wait_for_closed
// does.
void HttpStandIn::close_idle_connections() {
    std::promise<void> done;
    asio::post(impl_->ioc, [this, &done] {
        for (auto& [id, weak] : impl_->conns)
            if (auto c = weak.lock(); c && c->idle) c->io->close();
        done.set_value();
    });
    done.get_future().wait();
}

}  // namespace strell_test_support
