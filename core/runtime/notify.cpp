/*
 * Turns each notification into either one wake-up or a single stored permit, deciding under one
 * mutex. The waiting coroutine holds the shared state by value, so that state outlives the Notify
 * it was started from.
 */
#include "core/runtime/notify.hpp"

#include "core/runtime/wait_queue.hpp"

#include <mutex>

namespace strell_core::runtime {

struct Notify::State {
    std::mutex mu;
    bool permit = false;  // only ever set while nobody waits
    detail::WaitQueue waiters;

    void notify_locked() {
        if (!waiters.empty())
            waiters.wake_one();
        else
            permit = true;
    }

    static boost::asio::awaitable<void> notified(std::shared_ptr<State> st) {
        for (;;) {
            {
                std::lock_guard lk(st->mu);
                if (st->permit) {
                    st->permit = false;
                    co_return;
                }
            }
            auto outcome = co_await st->waiters.wait(st->mu, [&] { return st->permit; });
            // The permit was seen but not taken; go round to take it under the lock, since another
            // task may get there first.
            if (outcome == detail::WaitOutcome::ready) continue;
            if (outcome == detail::WaitOutcome::woken_but_cancelled) {
                {
                    // This wake-up was spent on a cancelled waiter, so pass it on, or it would be
                    // lost.
                    std::lock_guard lk(st->mu);
                    st->notify_locked();
                }
                detail::throw_aborted();
            }
            co_return;
        }
    }
};

Notify::Notify() : st_(std::make_shared<State>()) {}

void Notify::notify_one() const {
    std::lock_guard lk(st_->mu);
    st_->notify_locked();
}

boost::asio::awaitable<void> Notify::notified() const { return State::notified(st_); }

}  // namespace strell_core::runtime
