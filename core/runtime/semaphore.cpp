/*
 * Counts free permits under a mutex and hands a returned one directly to a queued waiter when
 * there is one. A Permit shares ownership of the state, so it can still be returned after the last
 * Semaphore is gone.
 */
#include "core/runtime/semaphore.hpp"

#include "core/runtime/wait_queue.hpp"

#include <mutex>
#include <utility>

namespace strell_core::runtime {

struct Semaphore::State {
    explicit State(std::size_t n) : permits(n) {}

    std::mutex mu;
    std::size_t permits;  // free permits; non-zero only while nobody waits
    detail::WaitQueue waiters;

    // A returned permit goes straight to the longest waiter, so a newcomer
    // can't take it from under a woken one.
    void release() {
        std::lock_guard lk(mu);
        if (!waiters.empty())
            waiters.wake_one();
        else
            ++permits;
    }

    static boost::asio::awaitable<Permit> acquire(std::shared_ptr<State> st) {
        for (;;) {
            {
                std::lock_guard lk(st->mu);
                if (st->permits > 0) {
                    --st->permits;
                    co_return Permit(st);
                }
            }
            auto outcome = co_await st->waiters.wait(st->mu, [&] { return st->permits > 0; });
            if (outcome == detail::WaitOutcome::ready) continue;
            if (outcome == detail::WaitOutcome::woken_but_cancelled) {
                // The permit was already handed to this waiter, so give it back before throwing,
                // or it would be lost for good.
                st->release();
                detail::throw_aborted();
            }
            // The count isn't lowered here because release() never raised it: with one permit held
            // and one waiter, it stays 0 throughout the handover.
            co_return Permit(st);
        }
    }
};

Semaphore::Semaphore(std::size_t permits) : st_(std::make_shared<State>(permits)) {}

boost::asio::awaitable<Semaphore::Permit> Semaphore::acquire() const { return State::acquire(st_); }

std::optional<Semaphore::Permit> Semaphore::try_acquire() const {
    std::lock_guard lk(st_->mu);
    // Free permits exist only while nobody waits, so this can't overtake the queue.
    if (st_->permits == 0) return std::nullopt;
    --st_->permits;
    return Permit(st_);
}

std::size_t Semaphore::available() const {
    std::lock_guard lk(st_->mu);
    return st_->permits;
}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& o) noexcept {
    if (this != &o) {
        // Return the permit held so far before its pointer is overwritten.
        release();
        st_ = std::move(o.st_);
    }
    return *this;
}

Semaphore::Permit::~Permit() { release(); }

void Semaphore::Permit::release() {
    // Moving st_ out empties it first, so a second call or the destructor returns nothing twice.
    if (auto st = std::move(st_)) st->release();
}

}  // namespace strell_core::runtime
