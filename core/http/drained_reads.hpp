#pragma once
// A receive on a TCP socket that tells Asio's reactor when it has emptied the
// socket.
//
// The reactor tries each receive at once, before waiting, unless it knows
// the socket is empty; on its own it knows that only after the end of the
// stream. So every wait for bytes that have yet to come (the next request on
// a kept connection, the watch for a client that leaves) costs a system call
// that finds nothing, or an epoll_ctl to re-arm a wait. Asked for it once
// (`platform::count_unread_after_receives`), the kernel says with each
// receive how much is left to read, the end of the stream counting as
// something; a receive that leaves nothing tells the reactor, which then
// queues the next receive until the socket's next readiness. Its
// edge-triggered registration reports whatever comes after that receive. A
// peek never tells: what it saw is still there.
//
// What the count leaves out is a reset already in when the receive ran: the
// next receive then waits for readiness that will not come, until its time
// limit or the connection's next write. A client ends its stream rather
// than resetting it, so its receives can always wait. A server's reply may
// end in a reset mid-body: its receives look at the socket themselves first,
// whatever the reactor was told, except the first one after the idle socket
// was found open, which nothing can have come before.
//
// A peek that watches a socket can also be let go: once the generation it
// was started under has moved on, it ends, aborted, at the socket's next
// readiness without looking at the socket. Or, given room by then, it
// receives into the room instead, as the socket's next read: a second read
// queued behind it would complete only on the loop's next turn, after a
// poll, since the reactor completes the first operation a readiness serves
// at once and posts the others.
//
// Written against Asio's epoll reactor (the reactor of this build); the
// receive otherwise completes as a socket's own does, with per-operation
// cancellation.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/beast/core/buffers_prefix.hpp>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/platform/network.hpp"

#if !defined(BOOST_ASIO_HAS_EPOLL) || defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#error "drained_reads.hpp expects Asio's epoll reactor"
#endif

namespace strell_core::http {

// Room for a let-go peek to receive into (see above), and whether it did.
// Offered and withdrawn where the socket's operations start (its thread or
// strand), and looked for by the peek on whichever thread runs the reactor
// then: the room is published by its size, which the peek reads first.
// There is no room while none is offered.
class ReceiveHandoff {
public:
    void offer(boost::asio::mutable_buffer room) {
        data_ = room.data();
        size_.store(room.size(), std::memory_order_release);
    }
    void withdraw() { size_.store(0, std::memory_order_relaxed); }
    // Whether the peek received into the room; read once its handler runs,
    // which comes after the receive.
    bool taken() const { return taken_; }
    bool take_taken() { return std::exchange(taken_, false); }

    // The room on offer, marked taken; none when there is none.
    std::optional<boost::asio::mutable_buffer> claim() {
        const std::size_t size = size_.load(std::memory_order_acquire);
        if (size == 0) return std::nullopt;
        taken_ = true;
        return boost::asio::mutable_buffer(data_, size);
    }

private:
    void* data_ = nullptr;
    std::atomic<std::size_t> size_{0};
    bool taken_ = false;
};

namespace drained_detail {

namespace asio = boost::asio;
namespace ad = boost::asio::detail;
using Reactor = ad::reactor;
using Generation = std::atomic<std::uint64_t>;

// The socket's reactor registration, which the socket keeps to itself.
struct SocketAccess : asio::ip::tcp::socket {
    static auto& io(asio::ip::tcp::socket& s) { return s.*(&SocketAccess::impl_); }
};

class ReceiveBase : public ad::reactor_op {
protected:
    ReceiveBase(int fd, asio::mutable_buffer buffer, bool peek, const Generation* generation,
                ReceiveHandoff* handoff, func_type complete)
        : reactor_op(boost::system::error_code(), &ReceiveBase::perform_receive, complete),
          fd_(fd),
          buffer_(buffer),
          peek_(peek),
          generation_(generation),
          handoff_(handoff),
          started_(generation ? generation->load(std::memory_order_relaxed) : 0) {}

private:
    static status perform_receive(reactor_op* base) {
        auto* o = static_cast<ReceiveBase*>(base);
        if (o->generation_ && o->generation_->load(std::memory_order_relaxed) != o->started_) {
            const std::optional<asio::mutable_buffer> room = o->handoff_ ? o->handoff_->claim() : std::nullopt;
            if (!room) {
                o->ec_ = asio::error::operation_aborted;
                return done;
            }
            // Let go with room waiting: from here on, the next read.
            o->buffer_ = *room;
            o->peek_ = false;
            o->generation_ = nullptr;
        }
        if (o->buffer_.size() == 0) return done;
        const platform::ReceivedNow got =
            platform::receive_without_waiting(o->fd_, o->buffer_.data(), o->buffer_.size(), o->peek_);
        if (got.error == EAGAIN) return not_done;
        if (got.error) {
            o->ec_ = boost::system::error_code(got.error, asio::error::get_system_category());
            return done;
        }
        if (got.bytes == 0) {
            o->ec_ = asio::error::eof;
            return done;
        }
        o->bytes_transferred_ = got.bytes;
        return got.emptied ? done_and_exhausted : done;
    }

    int fd_;
    asio::mutable_buffer buffer_;
    bool peek_;
    const Generation* generation_;
    ReceiveHandoff* handoff_;
    std::uint64_t started_;
};

template <class Handler, class IoExecutor>
class Receive : public ReceiveBase {
public:
    BOOST_ASIO_DEFINE_HANDLER_PTR(Receive);

    Receive(int fd, asio::mutable_buffer buffer, bool peek, const Generation* generation,
            ReceiveHandoff* handoff, Handler& handler, const IoExecutor& io_ex)
        : ReceiveBase(fd, buffer, peek, generation, handoff, &Receive::complete),
          handler_(std::move(handler)),
          work_(handler_, io_ex) {}

private:
    static void complete(void* owner, ad::operation* base, const boost::system::error_code&, std::size_t) {
        auto* o = static_cast<Receive*>(base);
        ptr p = {std::addressof(o->handler_), o, o};
        ad::handler_work<Handler, IoExecutor> w(std::move(o->work_));
        // The handler is moved out before the operation's memory goes back,
        // which the handler's allocator may own.
        ad::binder2<Handler, boost::system::error_code, std::size_t> bound(o->handler_, o->ec_,
                                                                          o->bytes_transferred_);
        p.h = std::addressof(bound.handler_);
        p.reset();
        if (owner) {
            ad::fenced_block b(ad::fenced_block::half);
            w.complete(bound, bound.handler_);
        }
    }

    Handler handler_;
    ad::handler_work<Handler, IoExecutor> work_;
};

class Cancellation {
public:
    Cancellation(Reactor* reactor, Reactor::per_descriptor_data* data, int fd)
        : reactor_(reactor), data_(data), fd_(fd) {}
    void operator()(asio::cancellation_type_t type) {
        if (!!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                       asio::cancellation_type::total)))
            reactor_->cancel_ops_by_key(fd_, *data_, Reactor::read_op, this);
    }

private:
    Reactor* reactor_;
    Reactor::per_descriptor_data* data_;
    int fd_;
};

struct Initiate {
    asio::ip::tcp::socket* socket;
    Reactor* reactor;

    template <class Handler>
    void operator()(Handler&& token_handler, asio::mutable_buffer buffer, bool peek, const Generation* generation,
                    ReceiveHandoff* handoff, bool look_first) const {
        using H = std::decay_t<Handler>;
        H handler(std::forward<Handler>(token_handler));
        auto& io = SocketAccess::io(*socket);
        auto& impl = io.get_implementation();
        const auto& io_ex = io.get_executor();
        using Op = Receive<H, std::decay_t<decltype(io_ex)>>;

        const bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
        p.p = new (p.v) Op(impl.socket_, buffer, peek, generation, handoff, handler, io_ex);
        if (slot.is_connected())
            p.p->cancellation_key_ = &slot.template emplace<Cancellation>(reactor, &impl.reactor_data_, impl.socket_);
        // A receive that looks first and finds something completes without
        // the reactor, which then isn't told whether it emptied the socket:
        // the next receive through the reactor tries at once, as Asio's own
        // would.
        if (look_first && impl.reactor_data_ && p.p->perform()) {
            reactor->post_immediate_completion(p.p, is_continuation);
            p.v = p.p = nullptr;
            return;
        }
        // One that found nothing waits like any other: whatever comes after
        // the look is a new edge of the socket's registration, so the wait
        // needs no epoll_ctl to re-arm it (a receive that may not try at
        // once gets one), and the reactor tries again first only if an
        // edge has come since it last emptied the socket. A closed socket
        // has no registration: the reactor completes the receive with
        // bad_descriptor.
        reactor->start_op(Reactor::read_op, impl.socket_, impl.reactor_data_, p.p, is_continuation, true);
        p.v = p.p = nullptr;
    }
};

}  // namespace drained_detail

// A socket's receives through its reactor, which is found once. Each
// receive tells the reactor when it emptied the socket, since the socket
// counts what is left (`platform::count_unread_after_receives`, asked here).
// Also a stream for Beast's parsers: each read receives into the first
// buffer it is given. Made once the socket is open; it must not outlive it.
class DrainingReads {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;

    explicit DrainingReads(boost::asio::ip::tcp::socket& socket)
        : socket_(&socket),
          reactor_(&boost::asio::use_service<drained_detail::Reactor>(
              boost::asio::query(socket.get_executor(), boost::asio::execution::context))) {
        platform::count_unread_after_receives(socket.native_handle());
    }
    executor_type get_executor() { return socket_->get_executor(); }
    boost::asio::ip::tcp::socket& socket() const { return *socket_; }

    // Receives into the first of `buffers`, as `socket.async_read_some` does.
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return initiate(std::forward<Token>(token), boost::beast::buffers_front(buffers), false, nullptr, nullptr,
                        false);
    }

    // Receives a server's reply into `buffer`, but, unless
    // `after_idle_check`, first looks at the socket itself, so that a reset
    // that came in with the bytes of an earlier receive ends this one at once.
    template <class Token>
    auto async_receive_reply(boost::asio::mutable_buffer buffer, bool after_idle_check, Token&& token) {
        return initiate(std::forward<Token>(token), buffer, false, nullptr, nullptr, !after_idle_check);
    }

    // Peeks into `buffer` until the socket has something to read (or has
    // ended or failed), or, once `generation` has moved on from its value
    // now, ends aborted at the socket's next readiness without looking;
    // unless `handoff` holds room by then, which it then receives into, as
    // a read would. `generation` and `handoff` must outlive the peek.
    template <class Token>
    auto async_peek_while(boost::asio::mutable_buffer buffer, const std::atomic<std::uint64_t>& generation,
                          ReceiveHandoff& handoff, Token&& token) {
        return initiate(std::forward<Token>(token), buffer, true, &generation, &handoff, false);
    }

private:
    template <class Token>
    auto initiate(Token&& token, boost::asio::mutable_buffer buffer, bool peek,
                  const drained_detail::Generation* generation, ReceiveHandoff* handoff, bool look_first) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            drained_detail::Initiate{socket_, reactor_}, token, buffer, peek, generation, handoff, look_first);
    }

    boost::asio::ip::tcp::socket* socket_;
    drained_detail::Reactor* reactor_;
};

}  // namespace strell_core::http
