#pragma once
// Multi-producer queues between tasks on any threads.
//
//   auto [tx, rx] = channel<Command>(256);
//   co_await tx.send(cmd);                 // waits while 256 values are queued
//   while (auto cmd = co_await rx.recv())  // nullopt: closed and drained
//
// The channel closes when every Sender (and UnboundedSender) is gone, when the
// Receiver calls close(), or when the Receiver is destroyed. After a close the
// receiver still drains what was queued; sends fail.
//
// Waits are cancellable (operation_aborted, as Asio's own operations), and a
// cancelled wait consumes nothing: a value handed to a receiver whose
// cancellation was requested goes back to the front of the queue.

#include "core/runtime/notify.hpp"
#include "core/runtime/wait_queue.hpp"

#include <atomic>
#include <cassert>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace strell_core::runtime {

enum class TrySend { sent, full, closed };

template <class T>
class Sender;
template <class T>
class UnboundedSender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}

    struct RecvSlot {
        std::optional<T> value;
    };
    struct SendSlot {
        T* value;
        bool delivered = false;
    };

    std::mutex mu;
    std::deque<T> buffer;
    const std::size_t capacity;
    // Counted apart from the lock: handles are copied and dropped with
    // every request that carries one, on every thread.
    std::atomic<std::size_t> senders = 0;
    bool closed = false;
    WaitQueue receivers;  // parked only while the buffer is empty
    WaitQueue senders_q;  // parked only while the buffer is full
    // Told when a value is queued or the channel closes, for a receiver that
    // polls several sources instead of parking on one.
    std::optional<Notify> ready_hook;

    // Hands `v` to a parked receiver or queues it; the caller checked
    // `closed` and the room.
    void deliver_locked(T&& v) {
        if (!receivers.empty()) {
            receivers.front<RecvSlot>().value.emplace(std::move(v));
            receivers.wake_one();
        } else {
            buffer.push_back(std::move(v));
            if (ready_hook) ready_hook->notify_one();
        }
    }

    bool has_room_locked() const { return buffer.size() < capacity; }

    TrySend try_send_locked(T& v) {
        if (closed) return TrySend::closed;
        if (!receivers.empty() || has_room_locked()) {
            deliver_locked(std::move(v));
            return TrySend::sent;
        }
        return TrySend::full;
    }

    std::optional<T> take_locked() {
        if (buffer.empty()) return std::nullopt;
        std::optional<T> v(std::move(buffer.front()));
        buffer.pop_front();
        while (!senders_q.empty() && has_room_locked()) {
            auto& s = senders_q.front<SendSlot>();
            buffer.push_back(std::move(*s.value));
            s.delivered = true;
            senders_q.wake_one();
        }
        return v;
    }

    // A receiver that was handed `v` and then cancelled puts it back first in
    // line, so order is kept and nothing is lost.
    void give_back(T&& v) {
        std::lock_guard lk(mu);
        if (!receivers.empty()) {
            receivers.front<RecvSlot>().value.emplace(std::move(v));
            receivers.wake_one();
        } else {
            buffer.push_front(std::move(v));
        }
    }

    void close_locked() {
        closed = true;
        receivers.wake_all();
        senders_q.wake_all();
        if (ready_hook) ready_hook->notify_one();
    }

    // A handle is only ever made from another one (or with the channel), so
    // the count never comes back from zero.
    void add_sender() { senders.fetch_add(1, std::memory_order_relaxed); }

    void drop_sender() {
        if (senders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        std::lock_guard lk(mu);
        close_locked();
    }

    static boost::asio::awaitable<bool> send(std::shared_ptr<ChannelState> st, T value) {
        SendSlot slot{&value};
        for (;;) {
            {
                std::lock_guard lk(st->mu);
                switch (st->try_send_locked(value)) {
                    case TrySend::sent: co_return true;
                    case TrySend::closed: co_return false;
                    case TrySend::full: break;
                }
            }
            auto outcome = co_await st->senders_q.wait(
                st->mu, [&] { return st->closed || !st->receivers.empty() || st->has_room_locked(); }, &slot);
            if (outcome == WaitOutcome::ready) continue;
            // Woken: either a receiver moved the value into the queue, or the
            // channel closed. A send that already happened stays reported.
            co_return slot.delivered;
        }
    }

    static boost::asio::awaitable<std::optional<T>> recv(std::shared_ptr<ChannelState> st) {
        RecvSlot slot;
        for (;;) {
            {
                std::lock_guard lk(st->mu);
                if (auto v = st->take_locked()) co_return v;
                if (st->closed) co_return std::nullopt;
            }
            auto outcome =
                co_await st->receivers.wait(st->mu, [&] { return st->closed || !st->buffer.empty(); }, &slot);
            if (outcome == WaitOutcome::ready || !slot.value) continue;  // woken by a close: look again
            if (outcome == WaitOutcome::woken_but_cancelled) {
                st->give_back(std::move(*slot.value));
                throw_aborted();
            }
            co_return std::move(slot.value);
        }
    }
};

}  // namespace detail

// A sending handle; copies share the channel, and the channel closes when the
// last one (bounded or unbounded) is destroyed.
template <class T>
class Sender {
public:
    Sender(const Sender& o) : st_(o.st_) {
        if (st_) st_->add_sender();
    }
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(const Sender& o) {
        Sender(o).swap(*this);
        return *this;
    }
    Sender& operator=(Sender&& o) noexcept {
        Sender(std::move(o)).swap(*this);
        return *this;
    }
    ~Sender() {
        if (st_) st_->drop_sender();
    }

    // Waits for room, then queues `value`; false when the channel is closed.
    boost::asio::awaitable<bool> send(T value) const {
        return detail::ChannelState<T>::send(st_, std::move(value));
    }

    // Moves from `value` only when the result is TrySend::sent.
    TrySend try_send(T&& value) const {
        std::lock_guard lk(st_->mu);
        return st_->try_send_locked(value);
    }
    TrySend try_send(const T& value) const {
        T copy(value);
        return try_send(std::move(copy));
    }

    // True once the receiver is gone or has closed the channel.
    bool is_closed() const {
        std::lock_guard lk(st_->mu);
        return st_->closed;
    }

    void swap(Sender& o) noexcept { st_.swap(o.st_); }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    template <class U>
    friend class UnboundedSender;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) { st_->add_sender(); }

    std::shared_ptr<detail::ChannelState<T>> st_;
};

// The sending handle of an unbounded channel: send never waits.
template <class T>
class UnboundedSender {
public:
    UnboundedSender(const UnboundedSender& o) : st_(o.st_) {
        if (st_) st_->add_sender();
    }
    UnboundedSender(UnboundedSender&& o) noexcept = default;
    UnboundedSender& operator=(const UnboundedSender& o) {
        UnboundedSender(o).swap(*this);
        return *this;
    }
    UnboundedSender& operator=(UnboundedSender&& o) noexcept {
        UnboundedSender(std::move(o)).swap(*this);
        return *this;
    }
    ~UnboundedSender() {
        if (st_) st_->drop_sender();
    }

    // Queues `value`; false (and `value` dropped) when the channel is closed.
    bool send(T value) const {
        std::lock_guard lk(st_->mu);
        return st_->try_send_locked(value) == TrySend::sent;
    }

    bool is_closed() const {
        std::lock_guard lk(st_->mu);
        return st_->closed;
    }

    void swap(UnboundedSender& o) noexcept { st_.swap(o.st_); }

private:
    template <class U>
    friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
    explicit UnboundedSender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) { st_->add_sender(); }

    std::shared_ptr<detail::ChannelState<T>> st_;
};

// The one receiving handle. recv may be awaited from several coroutines at
// once; they are served in the order they started waiting.
template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        Receiver(std::move(o)).swap(*this);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
        if (!st_) return;
        std::deque<T> dropped;  // values die outside the lock: they may hold handles to this channel
        {
            std::lock_guard lk(st_->mu);
            st_->close_locked();
            dropped.swap(st_->buffer);
        }
    }

    // The next value, or nullopt once the channel is closed and drained.
    boost::asio::awaitable<std::optional<T>> recv() const { return detail::ChannelState<T>::recv(st_); }

    // The next value if one is queued.
    std::optional<T> try_recv() const {
        std::optional<T> v;
        {
            std::lock_guard lk(st_->mu);
            v = st_->take_locked();
        }
        return v;
    }

    // Up to `max` queued values, oldest first, taken under one lock: a
    // receiver that handles values in bulk pays for the queue once.
    std::vector<T> try_recv_some(std::size_t max) const {
        std::vector<T> taken;
        std::lock_guard lk(st_->mu);
        while (taken.size() < max) {
            std::optional<T> v = st_->take_locked();
            if (!v) break;
            taken.push_back(std::move(*v));
        }
        return taken;
    }

    // Notifies `waker` whenever a value is queued or the channel closes, so
    // one task can poll several channels with try_recv and sleep on a single
    // Notify between polls. Replaces an earlier hook.
    void notify_on_ready(Notify waker) const {
        std::lock_guard lk(st_->mu);
        st_->ready_hook.emplace(std::move(waker));
        if (!st_->buffer.empty() || st_->closed) st_->ready_hook->notify_one();
    }

    // Tells the hook no more; values still queue for try_recv.
    void stop_notifying() const {
        std::lock_guard lk(st_->mu);
        st_->ready_hook.reset();
    }

    // Refuses further sends and wakes waiting senders; queued values can still
    // be received.
    void close() const {
        std::lock_guard lk(st_->mu);
        st_->close_locked();
    }

    // True once no more values can be sent (values may still be queued).
    bool is_closed() const {
        std::lock_guard lk(st_->mu);
        return st_->closed;
    }

    // Values queued now.
    std::size_t size() const {
        std::lock_guard lk(st_->mu);
        return st_->buffer.size();
    }

    void swap(Receiver& o) noexcept { st_.swap(o.st_); }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    template <class U>
    friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

    std::shared_ptr<detail::ChannelState<T>> st_;
};

// A channel that holds at most `capacity` (at least 1) queued values.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    assert(capacity > 0 && "a channel needs room for one value");
    auto st = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
    return {Sender<T>(st), Receiver<T>(st)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
    auto st = std::make_shared<detail::ChannelState<T>>(std::numeric_limits<std::size_t>::max());
    return {UnboundedSender<T>(st), Receiver<T>(st)};
}

}  // namespace strell_core::runtime
