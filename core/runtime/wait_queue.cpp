#include "core/runtime/wait_queue.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cassert>
#include <exception>

namespace asio = boost::asio;

namespace strell_core::runtime::detail {

// Lives in the waiting coroutine's frame. `linked` and `woken` are guarded by
// the owner's mutex; `parked` is only touched by the waiting coroutine.
struct WaitQueue::Node {
    Node(const asio::any_io_executor& ex, std::mutex& m, WaitQueue& q, void* s)
        : timer(ex), mu(&m), queue(&q), slot(s) {
        timer.expires_at(asio::steady_timer::time_point::max());
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Reached while still parked only when the coroutine is destroyed without
    // resuming (the io_context shutting down): leave the queue so no waker
    // touches a dead node.
    ~Node() {
        if (parked) {
            std::lock_guard lk(*mu);
            if (linked) queue->unlink(this);
        }
    }

    asio::steady_timer timer;
    std::mutex* mu;
    WaitQueue* queue;
    void* slot;
    Node* prev = nullptr;
    Node* next = nullptr;
    bool linked = false;
    bool woken = false;
    bool parked = false;
};

WaitQueue::~WaitQueue() { assert(empty() && "a primitive died with coroutines parked on it"); }

void WaitQueue::link_back(Node* n) noexcept {
    n->prev = tail_;
    n->next = nullptr;
    if (tail_)
        tail_->next = n;
    else
        head_ = n;
    tail_ = n;
    n->linked = true;
    ++size_;
}

void WaitQueue::unlink(Node* n) noexcept {
    if (n->prev)
        n->prev->next = n->next;
    else
        head_ = n->next;
    if (n->next)
        n->next->prev = n->prev;
    else
        tail_ = n->prev;
    n->prev = n->next = nullptr;
    n->linked = false;
    --size_;
}

void* WaitQueue::front_slot() const noexcept {
    assert(head_);
    return head_->slot;
}

void WaitQueue::wake(Node* n) {
    n->woken = true;
    // Completes a pending wait at once; when the wait has not been started
    // yet, the initiation sees `woken` and completes immediately instead.
    n->timer.cancel();
}

void WaitQueue::wake_one() {
    Node* n = head_;
    assert(n);
    unlink(n);
    wake(n);
}

void WaitQueue::wake_all() {
    while (Node* n = head_) {
        unlink(n);
        wake(n);
    }
}

asio::awaitable<WaitOutcome> WaitQueue::wait(std::mutex& mu, ReadyCheck ready, void* slot) {
    auto ex = co_await asio::this_coro::executor;
    auto cancel_state = co_await asio::this_coro::cancellation_state;
    // A coroutine that goes on after its own cancellation (it turned
    // throw_if_cancelled off) waits like any other; only a cancellation that
    // arrives during this wait ends it.
    const bool watch_cancel = cancel_state.cancelled() == asio::cancellation_type::none;
    Node node(ex, mu, *this, slot);
    bool ready_now = false;
    {
        std::lock_guard lk(mu);
        if (ready()) {
            ready_now = true;
        } else {
            link_back(&node);
            node.parked = true;
        }
    }
    if (ready_now) co_return WaitOutcome::ready;

    std::exception_ptr failure;
    try {
        boost::system::error_code ec;  // a wake and a cancellation both end the wait; `woken` tells them apart
        auto token = asio::redirect_error(asio::use_awaitable, ec);
        co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
            [&node, &cancel_state, watch_cancel](auto handler) {
                std::lock_guard lk(*node.mu);
                if (node.woken) {
                    asio::post(asio::append(std::move(handler), boost::system::error_code{}));
                    return;
                }
                node.timer.async_wait(std::move(handler));
                // A cancellation emitted from another thread between the
                // check at co_await and the timer taking the slot would be
                // lost; it has left its mark on the state, so look once more.
                if (watch_cancel && cancel_state.cancelled() != asio::cancellation_type::none) node.timer.cancel();
            },
            token);
    } catch (...) {
        // Cancelled before the wait began (the co_await itself throws).
        failure = std::current_exception();
    }

    bool woken;
    {
        std::lock_guard lk(mu);
        if (node.linked) unlink(&node);
        woken = node.woken;
    }
    node.parked = false;
    if (!woken) {
        if (failure) std::rethrow_exception(failure);
        throw_aborted();
    }
    if (watch_cancel && cancel_state.cancelled() != asio::cancellation_type::none)
        co_return WaitOutcome::woken_but_cancelled;
    co_return WaitOutcome::woken;
}

void throw_aborted() {
    throw boost::system::system_error(asio::error::operation_aborted, "wait");
}

}  // namespace strell_core::runtime::detail
