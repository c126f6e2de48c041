#include "core/http/connection.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <utility>

#include <sys/socket.h>

#include "core/http/drained_reads.hpp"
#include "core/http/sockets.hpp"
#include "core/http/stream_io.hpp"
#include "core/platform/network.hpp"
#include "core/runtime/recycled_frames.hpp"

namespace strell_core::http::detail {

namespace asio = boost::asio;
using asio::ip::tcp;

// The watchdog: one timer per connection that stays armed while requests
// come and go, so that a wait costs a few atomic stores, not a timer
// operation or a lock. Each wait stores when it times out; the timer, on
// expiry, either finds that moment past and shuts the socket down, or waits
// again until it. Shutting down is a plain system call, safe from any thread;
// the operation waiting then ends by itself. The timer is touched only on its
// own strand; a new timer wait, the expiry and the descriptor under the lock.
// The descriptor is forgotten before the socket closes, so a late expiry never
// touches a descriptor reused since.
//
// An arm no earlier than the pending timer wait takes no lock: it stores its
// moment and `active`, then reads `scheduled`. The expiry stores `scheduled`
// before it reads `active` and `due` again, so (all of them sequentially
// consistent) one of the two always sees the other: either the arm sees the
// expiry's new moment and makes a wait of its own, or the expiry sees the
// arm's moment and waits for it.
struct Transport::Watch {
    explicit Watch(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), timer(strand) {}

    static constexpr Clock::rep kNone = std::numeric_limits<Clock::rep>::max();

    std::mutex mu;
    int fd = -1;
    bool fired = false;
    // A wait is being watched (from the first arm until disarm).
    std::atomic<bool> active{false};
    // When the watched wait times out.
    std::atomic<Clock::rep> due{0};
    // What the pending timer wait is set for; kNone while none is pending.
    std::atomic<Clock::rep> scheduled{kNone};
    // Tells a pending wait that was replaced from the current one.
    std::uint64_t generation = 0;

    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
};

namespace {

Clock::rep ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

void expired(const std::shared_ptr<Transport::Watch>& w, std::uint64_t gen, const boost::system::error_code& ec);

void wait_until(const std::shared_ptr<Transport::Watch>& w, std::uint64_t gen, Clock::rep when) {
    w->timer.expires_at(Clock::time_point(Clock::duration(when)));
    w->timer.async_wait([w, gen](const boost::system::error_code& ec) { expired(w, gen, ec); });
}

void expired(const std::shared_ptr<Transport::Watch>& w, std::uint64_t gen, const boost::system::error_code& ec) {
    Clock::rep again = 0;
    {
        std::lock_guard<std::mutex> lock(w->mu);
        if (gen != w->generation) return;
        if (ec || w->fd < 0) {
            w->scheduled.store(Transport::Watch::kNone);
            return;
        }
        if (!w->active.load()) {
            w->scheduled.store(Transport::Watch::kNone);
            // An arm that came meanwhile may have seen this wait still
            // pending and relies on it.
            if (!w->active.load()) return;
        }
        const Clock::rep now = ticks(Clock::now());
        again = w->due.load();
        for (;;) {
            if (now >= again) {
                w->fired = true;
                w->scheduled.store(Transport::Watch::kNone);
                ::shutdown(w->fd, SHUT_RDWR);
                return;
            }
            w->scheduled.store(again);
            // An arm that saw the old moment and moved the time out sooner.
            const Clock::rep moved = w->due.load();
            if (moved >= again) break;
            again = moved;
        }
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
    Watch& w = *watch_;
    const Clock::rep at = ticks(when);
    w.due.store(at);
    w.active.store(true);
    if (at >= w.scheduled.load()) return;  // the pending wait comes first (kNone: none is pending)
    std::uint64_t gen = 0;
    {
        std::lock_guard<std::mutex> lock(w.mu);
        // None pending, or the pending one is too late: a new one.
        if (at >= w.scheduled.load()) return;
        w.scheduled.store(at);
        gen = ++w.generation;
    }
    asio::post(w.strand, [w = watch_, gen, at] {
        {
            std::lock_guard<std::mutex> lock(w->mu);
            if (gen != w->generation) return;
        }
        wait_until(w, gen, at);
    });
}

void Transport::disarm() { watch_->active.store(false); }

bool Transport::watchdog_fired() const {
    std::lock_guard<std::mutex> lock(watch_->mu);
    return watch_->fired;
}

void Transport::forget_fd() {
    std::lock_guard<std::mutex> lock(watch_->mu);
    watch_->fd = -1;
    watch_->active.store(false);
    ++watch_->generation;
}

bool idle_socket_open(int fd) {
    // Nothing to read and not closed: recv would block. Data (a stray byte, a
    // TLS alert) or the end of the stream both make the connection unusable.
    char c;
    return platform::receive_without_waiting(fd, &c, 1, /*peek=*/true).error == EAGAIN;
}

namespace {
class TcpTransport;
}  // namespace

}  // namespace strell_core::http::detail

// A reply's reads serve the thread's next request with their frames.
STRELL_RECYCLED_FRAMES(strell_core::http::IoResult, strell_core::http::detail::TcpTransport&, char*, std::size_t);

namespace strell_core::http::detail {

namespace {

// The reply's receives tell the reactor when they empty the socket, so the
// first receive of the next reply on a pooled connection waits for the
// socket's readiness instead of trying at once and finding nothing.
class TcpTransport final : public Transport {
public:
    explicit TcpTransport(tcp::socket s) : Transport(s.get_executor(), s.native_handle()), s_(std::move(s)) {}
    ~TcpTransport() override {
        forget_fd();
        boost::system::error_code ec;
        s_.close(ec);
    }

    asio::awaitable<IoResult> read_some(char* data, std::size_t size) override {
        IoResult r;
        r.bytes = co_await reads_.async_receive_reply(asio::buffer(data, size), std::exchange(found_open_, false),
                                                      asio::redirect_error(asio::use_awaitable, r.ec));
        co_return r;
    }

    asio::awaitable<IoResult> write(std::span<const std::string_view> pieces) override {
        co_return co_await write_pieces(s_, pieces);
    }

    std::size_t write_now(std::span<const std::string_view> pieces) override {
        return platform::send_without_waiting(s_.native_handle(), pieces).value_or(0);
    }

    bool reusable_when_idle() override { return found_open_ = idle_socket_open(s_.native_handle()); }

    void cancel() override {
        boost::system::error_code ignored;
        s_.cancel(ignored);
    }

private:
    tcp::socket s_;
    DrainingReads reads_{s_};
    // Taken from the pool with nothing in its socket: the next receive waits.
    bool found_open_ = false;
};

static_assert(runtime::frames_recycled(&TcpTransport::read_some));

}  // namespace

std::unique_ptr<Transport> plain_transport(tcp::socket socket) { return std::make_unique<TcpTransport>(std::move(socket)); }

std::string limit_text(std::chrono::milliseconds ms) {
    if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
    return std::to_string(ms.count()) + " ms";
}

ClientError open_error(ClientErrorKind kind, const OpenPlan& plan, std::string detail,
                       boost::system::error_code cause) {
    return ClientError{kind, std::move(detail), plan.target.redacted, cause};
}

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

}  // namespace strell_core::http::detail
