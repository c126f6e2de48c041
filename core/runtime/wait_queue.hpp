#pragma once
// The one way a coroutine parks in this library: a FIFO of waiting coroutines
// guarded by the owning primitive's mutex. Every primitive (channel, watch,
// one-shot, notify, semaphore, cancellation token) keeps its state and one or
// more WaitQueues behind a single std::mutex; nothing here holds that mutex
// across a suspension.
//
// A waker hands the resource over before waking (a value into the waiter's
// slot, a permit by the wake itself), so queues are fair and a newcomer can't
// overtake a woken waiter. A parked waiter is an Asio timer with no deadline
// that the wake cancels, which gives per-operation cancellation (so waits
// compose with `||` and cancellation slots) and lets the io_context destroy a
// parked coroutine when it shuts down.

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <cstddef>
#include <mutex>
#include <type_traits>

namespace strell_core::runtime::detail {

// A non-owning reference to a `bool()` callable, checked under the mutex just
// before parking. The callable must outlive the wait (a lambda in the
// co_await expression does).
class ReadyCheck {
public:
    template <class F>
        requires(!std::same_as<std::remove_cvref_t<F>, ReadyCheck> &&
                 std::is_invocable_r_v<bool, const F&>)
    ReadyCheck(const F& f) noexcept  // NOLINT: implicit on purpose
        : ctx_(&f), fn_([](const void* c) { return static_cast<bool>((*static_cast<const F*>(c))()); }) {}

    bool operator()() const { return fn_(ctx_); }

private:
    const void* ctx_;
    bool (*fn_)(const void*);
};

enum class WaitOutcome {
    // The ready check held under the lock: nothing was parked, look again.
    ready,
    // A waker chose this waiter (and may have filled its slot).
    woken,
    // Woken, but the coroutine's cancellation was requested meanwhile: the
    // caller gives back whatever the waker handed over and then ends with
    // operation_aborted, so a cancelled wait consumes nothing.
    woken_but_cancelled,
};

class WaitQueue {
public:
    WaitQueue() = default;
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;
    ~WaitQueue();

    // Takes `mu`, and unless `ready()` holds parks the calling coroutine until
    // a wake. `slot` is what a waker sees through front_slot(). Throws
    // boost::system::system_error(operation_aborted) when the coroutine is
    // cancelled before it was woken. Call without holding `mu`.
    boost::asio::awaitable<WaitOutcome> wait(std::mutex& mu, ReadyCheck ready, void* slot = nullptr);

    // The rest is called with `mu` held.
    bool empty() const noexcept { return head_ == nullptr; }
    std::size_t size() const noexcept { return size_; }
    // The slot of the longest waiter; the queue must not be empty.
    void* front_slot() const noexcept;
    template <class S>
    S& front() const noexcept { return *static_cast<S*>(front_slot()); }
    // Unlinks the longest waiter and wakes it; the queue must not be empty.
    void wake_one();
    void wake_all();

private:
    struct Node;
    void link_back(Node* n) noexcept;
    void unlink(Node* n) noexcept;
    static void wake(Node* n);

    Node* head_ = nullptr;
    Node* tail_ = nullptr;
    std::size_t size_ = 0;
};

// The exception a cancelled wait ends with, as Asio's own operations do.
[[noreturn]] void throw_aborted();

}  // namespace strell_core::runtime::detail
