#pragma once
// One value from one producer to one consumer, e.g. a reply slot sent along
// with a request.
//
//   auto [reply_tx, reply_rx] = oneshot<Reply>();
//   requests.try_send({req, std::move(reply_tx)});
//   std::optional<Reply> reply = co_await reply_rx.recv();  // nullopt: the
//                                                           // sender was dropped unsent
//
// Both ends are move-only. The receiver learns of a sender dropped without a
// value; the sender learns (is_closed) of a receiver that is gone.

#include "core/runtime/wait_queue.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace strell_core::runtime {

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

namespace detail {

template <class T>
struct OneShotState {
    std::mutex mu;
    std::optional<T> value;
    bool sender_done = false;  // sent or dropped
    bool receiver_gone = false;
    WaitQueue waiter;

    static boost::asio::awaitable<std::optional<T>> recv(std::shared_ptr<OneShotState> st) {
        for (;;) {
            {
                std::lock_guard lk(st->mu);
                if (st->value) {
                    std::optional<T> v(std::move(st->value));
                    st->value.reset();
                    co_return v;
                }
                if (st->sender_done) co_return std::nullopt;
            }
            // The value stays in the state until the receiver takes it, so a
            // cancelled receive loses nothing.
            if (co_await st->waiter.wait(st->mu, [&] { return st->sender_done; }) ==
                WaitOutcome::woken_but_cancelled)
                throw_aborted();
        }
    }
};

}  // namespace detail

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot();

template <class T>
class OneShotSender {
public:
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& o) noexcept {
        OneShotSender(std::move(o)).swap(*this);
        return *this;
    }
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;
    ~OneShotSender() {
        if (!st_) return;
        std::lock_guard lk(st_->mu);
        st_->sender_done = true;
        st_->waiter.wake_all();
    }

    // Delivers `value`; false (and the value dropped) when the receiver is
    // gone. The sender is spent either way.
    bool send(T value) {
        auto st = std::move(st_);
        if (!st) return false;
        std::lock_guard lk(st->mu);
        st->sender_done = true;
        if (st->receiver_gone) return false;
        st->value.emplace(std::move(value));
        st->waiter.wake_all();
        return true;
    }

    // True when the receiver is gone (or this sender is spent).
    bool is_closed() const {
        if (!st_) return true;
        std::lock_guard lk(st_->mu);
        return st_->receiver_gone;
    }

    void swap(OneShotSender& o) noexcept { st_.swap(o.st_); }

private:
    friend std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot<T>();
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::OneShotState<T>> st_;
};

template <class T>
class OneShotReceiver {
public:
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
        OneShotReceiver(std::move(o)).swap(*this);
        return *this;
    }
    OneShotReceiver(const OneShotReceiver&) = delete;
    OneShotReceiver& operator=(const OneShotReceiver&) = delete;
    ~OneShotReceiver() {
        if (!st_) return;
        std::optional<T> dropped;  // released outside the lock
        std::lock_guard lk(st_->mu);
        st_->receiver_gone = true;
        dropped.swap(st_->value);
    }

    // The value, or nullopt when the sender was dropped without sending (or
    // the value was already taken).
    boost::asio::awaitable<std::optional<T>> recv() const { return detail::OneShotState<T>::recv(st_); }

    void swap(OneShotReceiver& o) noexcept { st_.swap(o.st_); }

private:
    friend std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot<T>();
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::OneShotState<T>> st_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
    auto st = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(st), OneShotReceiver<T>(st)};
}

}  // namespace strell_core::runtime
