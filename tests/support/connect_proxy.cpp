#include "tests/support/connect_proxy.hpp"

#include <boost/asio/co_spawn.hpp>

#include "core/runtime/spawn.hpp"
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/http_request_reader.hpp"
#include "tests/support/patience.hpp"

namespace strell_test_support {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// `ioc` comes first so that it is destroyed last, after the acceptor that works on it. `mu` guards
// the log, the refusal and the count; `port` is set before the thread starts and only read
// afterwards, so it needs no lock.
struct ConnectProxy::Impl {
    asio::io_context ioc;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::uint16_t port = 0;
    std::thread thread;

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<Entry> log;
    std::optional<unsigned> refusal;
    std::uint64_t accepted = 0;
};

namespace {

// The port of "host:port" or of "http://host:port/...", 80 by default.
std::uint16_t port_of(const std::string& method, const std::string& target) {
    std::string_view t = target;
    if (method != "CONNECT") {
        if (auto s = t.find("://"); s != std::string_view::npos) t.remove_prefix(s + 3);
        t = t.substr(0, t.find('/'));
    }
    auto colon = t.rfind(':');
    // A colon inside brackets belongs to an IPv6 address and not to a port: [::1] gives 80,
    // [::1]:8080 gives 8080.
    if (colon == std::string_view::npos || (t.find(']') != std::string_view::npos && colon < t.find(']'))) return 80;
    unsigned v = 80;
    std::from_chars(t.data() + colon + 1, t.data() + t.size(), v);
    return static_cast<std::uint16_t>(v);
}

asio::awaitable<void> pipe(tcp::socket& from, tcp::socket& to) {
    std::vector<char> buf(64 * 1024);
    while (true) {
        error_code ec;
        std::size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
    }
    // Passes on the end of this direction alone, so the other side can still send its answer.
    error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
}

// Both ends stay alive as long as either direction still runs.
asio::awaitable<void> pipe_owned(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    co_await pipe(*from, *to);
}

asio::awaitable<void> serve(ConnectProxy::Impl* impl, tcp::socket client, std::uint64_t id) {
    RequestReader reader;
    std::vector<char> buf(16 * 1024);
    std::string pending;
    std::size_t head_end = 0;
    while (!reader.header_done()) {
        error_code ec;
        std::size_t n = co_await client.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        pending.append(buf.data(), n);
        // The reader starts afresh over all the bytes so far, so `head_end` counts from the start
        // of `pending`, as the erase below needs.
        reader.reset();
        head_end = reader.put(pending, ec, true);
        if (ec) co_return;
    }
    StandInRequest req = reader.request();
    std::optional<unsigned> refusal;
    {
        // The entry and the refusal are handled under one lock, which is released before the next
        // co_await so that the test doesn't wait on network work. The entry is there before any
        // answer is sent.
        std::lock_guard<std::mutex> lock(impl->mu);
        impl->log.push_back(ConnectProxy::Entry{id, req.method, req.target, req.headers});
        refusal = impl->refusal;
    }
    impl->cv.notify_all();

    error_code ec;
    if (refusal) {
        std::string answer = "HTTP/1.1 " + std::to_string(*refusal) + " Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        co_await asio::async_write(client, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
        co_return;
    }
    tcp::socket upstream(impl->ioc);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port_of(req.method, req.target));
    co_await upstream.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        std::string answer = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        co_await asio::async_write(client, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
        co_return;
    }
    if (req.method == "CONNECT") {
        std::string answer = "HTTP/1.1 200 Connection Established\r\n\r\n";
        co_await asio::async_write(client, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        // The head was meant for the proxy and is dropped; bytes the client sent right behind it
        // stay and go upstream before the relay starts, which keeps their order.
        pending.erase(0, head_end);
    }
    // A plain request goes on as it came, absolute form and all.
    if (!pending.empty()) {
        co_await asio::async_write(upstream, asio::buffer(pending), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    auto shared_client = std::make_shared<tcp::socket>(std::move(client));
    auto shared_upstream = std::make_shared<tcp::socket>(std::move(upstream));
    strell_core::runtime::spawn(ex, "proxy tunnel", pipe_owned(shared_upstream, shared_client));
    co_await pipe_owned(shared_client, shared_upstream);
}

asio::awaitable<void> accept_loop(ConnectProxy::Impl* impl) {
    while (true) {
        error_code ec;
        tcp::socket s = co_await impl->acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) continue;
        std::uint64_t id;
        {
            std::lock_guard<std::mutex> lock(impl->mu);
            id = ++impl->accepted;
        }
        strell_core::runtime::spawn(impl->ioc.get_executor(), "proxy connection", serve(impl, std::move(s), id));
    }
}

}  // namespace

// Binding to port 0 lets the system choose a free one, and the acceptor listens from then on, so a
// client may connect as soon as the constructor returns. The accept loop is queued before the
// thread starts, since `run()` returns at once when it has no work.
ConnectProxy::ConnectProxy() : impl_(std::make_shared<Impl>()) {
    Impl& s = *impl_;
    s.acceptor = std::make_unique<tcp::acceptor>(s.ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    s.port = s.acceptor->local_endpoint().port();
    strell_core::runtime::spawn(s.ioc.get_executor(), "proxy accept loop", accept_loop(&s));
    s.thread = std::thread([&s] { s.ioc.run(); });
}

ConnectProxy::~ConnectProxy() {
    // Open tunnels are abandoned, not drained. The join must come before `impl_` goes, because the
    // coroutines hold a raw pointer to it.
    impl_->ioc.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t ConnectProxy::port() const { return impl_->port; }
std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void ConnectProxy::refuse_with(std::optional<unsigned> status) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->refusal = status;
}

std::vector<ConnectProxy::Entry> ConnectProxy::log() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->log;
}

// Counts entries since the start, so it returns at once when `n` are already logged.
bool ConnectProxy::wait_for_entries(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(impl_->mu);
    return impl_->cv.wait_for(lock, strell_test_support::patience(limit), [&] { return impl_->log.size() >= n; });
}

}  // namespace strell_test_support
