#include "core/http/connection.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>

#include <sys/socket.h>

#include "core/http/tls.hpp"
#include "core/http/wire.hpp"
#include "core/http/stream_io.hpp"

namespace strell_core::http::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// The watchdog: one timer per connection that stays armed while requests
// come and go, so that a wait costs a lock and a store, not a timer
// operation. Each wait stores when it times out; the timer, on expiry, either
// finds that moment past and shuts the socket down, or waits again until it.
// Shutting down is a plain system call, safe from any thread; the operation
// waiting then ends by itself. The timer is touched only on its own strand;
// everything else under the lock. The descriptor is forgotten before the
// socket closes, so a late expiry never touches a descriptor reused since.
struct Transport::Watch {
    explicit Watch(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), timer(strand) {}

    std::mutex mu;
    int fd = -1;
    bool fired = false;
    // A wait is being watched (from the first arm until disarm).
    bool active = false;
    // A timer wait is pending, set for `scheduled`.
    bool armed = false;
    Clock::time_point due, scheduled;
    // Tells a pending wait that was replaced from the current one.
    std::uint64_t generation = 0;

    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
};

namespace {

void expired(const std::shared_ptr<Transport::Watch>& w, std::uint64_t gen, const boost::system::error_code& ec);

void wait_until(const std::shared_ptr<Transport::Watch>& w, std::uint64_t gen, Clock::time_point when) {
    w->timer.expires_at(when);
    w->timer.async_wait([w, gen](const boost::system::error_code& ec) { expired(w, gen, ec); });
}

void expired(const std::shared_ptr<Transport::Watch>& w, std::uint64_t gen, const boost::system::error_code& ec) {
    Clock::time_point again;
    {
        std::lock_guard<std::mutex> lock(w->mu);
        if (gen != w->generation) return;
        if (ec || w->fd < 0 || !w->active) {
            w->armed = false;
            return;
        }
        if (Clock::now() >= w->due) {
            w->fired = true;
            w->armed = false;
            ::shutdown(w->fd, SHUT_RDWR);
            return;
        }
        again = w->scheduled = w->due;
    }
    wait_until(w, gen, again);
}

}  // namespace

Transport::Transport(const asio::any_io_executor& ex, int fd)
    : watch_(std::make_shared<Watch>(ex)), context_(&asio::query(ex, asio::execution::context)) {
    watch_->fd = fd;
}

Transport::~Transport() {
    // The descriptor is already forgotten; stop a pending wait so that it
    // lets go of the watch now rather than at its expiry.
    asio::post(watch_->strand, [w = watch_] { w->timer.cancel(); });
}

void Transport::arm(Clock::time_point when) {
    std::uint64_t gen = 0;
    {
        std::lock_guard<std::mutex> lock(watch_->mu);
        watch_->due = when;
        watch_->active = true;
        if (watch_->armed && when >= watch_->scheduled) return;
        // None pending, or the pending one is too late: a new one.
        watch_->armed = true;
        watch_->scheduled = when;
        gen = ++watch_->generation;
    }
    asio::post(watch_->strand, [w = watch_, gen, when] {
        {
            std::lock_guard<std::mutex> lock(w->mu);
            if (gen != w->generation) return;
        }
        wait_until(w, gen, when);
    });
}

void Transport::disarm() {
    std::lock_guard<std::mutex> lock(watch_->mu);
    watch_->active = false;
}

bool Transport::watchdog_fired() const {
    std::lock_guard<std::mutex> lock(watch_->mu);
    return watch_->fired;
}

void Transport::forget_fd() {
    std::lock_guard<std::mutex> lock(watch_->mu);
    watch_->fd = -1;
    watch_->active = false;
    ++watch_->generation;
}

bool idle_socket_open(int fd) {
    // Nothing to read and not closed: recv would block. Data (a stray byte, a
    // TLS alert) or the end of the stream both make the connection unusable.
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

namespace {

class TcpTransport final : public Transport {
public:
    explicit TcpTransport(tcp::socket s) : Transport(s.get_executor(), s.native_handle()), s_(std::move(s)) {}
    ~TcpTransport() override {
        forget_fd();
        boost::system::error_code ec;
        s_.close(ec);
    }

    asio::awaitable<IoResult> read_some(char* data, std::size_t size) override {
        co_return co_await read_some_from(s_, data, size);
    }

    asio::awaitable<IoResult> write(std::span<const std::string_view> pieces) override {
        co_return co_await write_pieces(s_, pieces);
    }

    bool reusable_when_idle() override { return idle_socket_open(s_.native_handle()); }

private:
    tcp::socket s_;
};

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string seconds_text(std::chrono::milliseconds ms) {
    if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
    return std::to_string(ms.count()) + " ms";
}

ClientError error_of(ClientErrorKind kind, const OpenSpec& spec, std::string detail,
                     boost::system::error_code cause = {}) {
    return ClientError{kind, std::move(detail), spec.target.redacted, cause};
}

// A fixed address for the name, when the settings give one.
std::optional<asio::ip::address> fixed_address(const OpenSpec& spec, const std::string& host) {
    if (!spec.resolve) return std::nullopt;
    for (const auto& [name, address] : *spec.resolve) {
        if (lower(name) != host) continue;
        boost::system::error_code ec;
        auto a = asio::ip::make_address(address, ec);
        if (!ec) return a;
    }
    return std::nullopt;
}

// The tunnel through the proxy: CONNECT, then the proxy's answer, then
// nothing more from it before the TLS handshake.
asio::awaitable<std::optional<ClientError>> open_tunnel(tcp::socket& sock, const OpenSpec& spec) {
    const Target& t = spec.target;
    std::string authority = (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) + ":" +
                            std::to_string(t.port);
    std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (spec.proxy->authorization) head += "Proxy-Authorization: " + *spec.proxy->authorization + "\r\n";
    head += "\r\n";
    boost::system::error_code ec;
    co_await asio::async_write(sock, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return error_of(ClientErrorKind::Connect, spec, "the proxy " + spec.proxy->text + " closed: " + ec.message(), ec);

    ReplyParser parser(spec.max_header_bytes);
    parser.skip_body();
    std::vector<char> buf(4096);
    std::vector<std::string_view> unused;
    std::size_t have = 0;
    while (!parser.header_done()) {
        if (have == buf.size()) buf.resize(buf.size() * 2);
        std::size_t n = co_await sock.async_read_some(asio::buffer(buf.data() + have, buf.size() - have),
                                                      asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            co_return error_of(ClientErrorKind::Connect, spec,
                               "the proxy " + spec.proxy->text + " closed before answering: " + ec.message(), ec);
        }
        have += n;
        std::size_t used = parser.put(std::string_view(buf.data(), have), unused, ec);
        if (ec) co_return error_of(ClientErrorKind::Protocol, spec, "the proxy's answer is not HTTP: " + ec.message(), ec);
        // The parser keeps nothing of what it did not use; hand it again.
        if (!parser.header_done() && used > 0) {
            std::copy(buf.begin() + static_cast<std::ptrdiff_t>(used), buf.begin() + static_cast<std::ptrdiff_t>(have),
                      buf.begin());
            have -= used;
        } else if (parser.header_done() && used != have) {
            co_return error_of(ClientErrorKind::Protocol, spec, "the proxy sent data before the tunnel opened");
        }
    }
    unsigned status = parser.head().status;
    if (status < 200 || status > 299) {
        std::string reason = parser.head().reason;
        co_return error_of(ClientErrorKind::ProxyRefused, spec,
                           "the proxy " + spec.proxy->text + " answered " + std::to_string(status) +
                               (reason.empty() ? "" : " " + reason));
    }
    co_return std::nullopt;
}

asio::awaitable<Expected<std::unique_ptr<Transport>, ClientError>> open_steps(const OpenSpec& spec) {
    auto ex = co_await asio::this_coro::executor;
    const bool via_proxy = spec.proxy.has_value();
    const std::string host = via_proxy ? spec.proxy->host : spec.target.host;
    const std::uint16_t port = via_proxy ? spec.proxy->port : spec.target.port;
    const std::string what = via_proxy ? "the proxy " + spec.proxy->text : std::string();

    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code ec;
    if (auto fixed = fixed_address(spec, host)) {
        endpoints.emplace_back(*fixed, port);
    } else if (auto literal = asio::ip::make_address(host, ec); !ec) {
        endpoints.emplace_back(literal, port);
    } else {
        tcp::resolver resolver(ex);
        ec = {};
        auto results = co_await resolver.async_resolve(host, std::to_string(port),
                                                       asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) co_return unexpected(error_of(ClientErrorKind::Cancelled, spec, ""));
        if (ec) {
            std::string detail = (via_proxy ? what + ": " : std::string()) + "failed to look up " + host + ": " + ec.message();
            co_return unexpected(error_of(ClientErrorKind::Dns, spec, std::move(detail), ec));
        }
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }

    tcp::socket sock(ex);
    ec = {};
    co_await asio::async_connect(sock, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(connect_error(ec, spec.target.redacted, what));
    sock.set_option(tcp::no_delay(true), ec);

    if (via_proxy && spec.target.tls) {
        auto refused = co_await open_tunnel(sock, spec);
        if (refused) co_return unexpected(std::move(*refused));
    }
    if (spec.target.tls) co_return co_await start_tls(std::move(sock), spec.tls, spec.target);
    std::unique_ptr<Transport> plain = std::make_unique<TcpTransport>(std::move(sock));
    co_return plain;
}

}  // namespace

ClientError connect_error(const boost::system::error_code& ec, std::string url, std::string_view what) {
    ClientErrorKind kind = ClientErrorKind::Connect;
    if (ec == asio::error::connection_refused) kind = ClientErrorKind::ConnectRefused;
    else if (ec == asio::error::host_unreachable || ec == asio::error::network_unreachable ||
             ec == asio::error::network_down || ec == std::errc::address_not_available)
        kind = ClientErrorKind::Unreachable;
    else if (ec == asio::error::operation_aborted)
        kind = ClientErrorKind::Cancelled;
    std::string detail = what.empty() ? ec.message() : std::string(what) + ": " + ec.message();
    return ClientError{kind, std::move(detail), std::move(url), ec};
}

asio::awaitable<Expected<std::unique_ptr<Transport>, ClientError>> open_connection(OpenSpec spec) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, spec.deadline);
    auto raced = co_await (open_steps(spec) || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1) {
        co_return unexpected(error_of(ClientErrorKind::Timeout, spec,
                                      "the " + std::string(spec.limit_name) + " limit of " +
                                          seconds_text(spec.limit) + " passed while connecting"));
    }
    co_return std::move(std::get<0>(raced));
}

}  // namespace strell_core::http::detail
