/*
 * Brings the gateway to a stop in two phases: new requests are refused while those in flight are
 * polled down to zero, then what is left is told to end and polled again for the grace. Polling
 * can't reach a stream asleep on its upstream, so such streams sit in a linked list on the drain,
 * and the cut posts a wake to each one's executor. The list, its links and the join numbers are
 * guarded by waiters_mu.
 */
#include "core/serve/drain.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace strell_core::serve {

namespace asio = boost::asio;

namespace {

// Waits until nothing is in flight or the deadline passes; true when nothing is.
asio::awaitable<bool> until_idle(const GatewayDrain& drain, std::chrono::steady_clock::time_point deadline,
                                 std::chrono::milliseconds poll) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        if (drain.in_flight.load(std::memory_order_acquire) == 0) co_return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return false;
        // The sleep is capped at the time left: with a 20 ms poll and 5 ms to go, it lasts 5 ms.
        timer.expires_after(std::min<std::chrono::steady_clock::duration>(poll, deadline - now));
        boost::system::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

}  // namespace

void DrainWaiter::join(GatewayDrain& drain, asio::any_io_executor loop) {
    std::lock_guard lock(drain.waiters_mu);
    drain_ = &drain;
    loop_ = std::move(loop);
    joined_as_ = ++drain.waiters_joined;
    next_ = drain.waiters;
    if (next_) next_->prev_ = this;
    drain.waiters = this;
}

void DrainWaiter::leave() {
    // A second leave, such as the destructor's after an explicit one, finds drain_ null and does
    // nothing.
    if (!drain_) return;
    std::lock_guard lock(drain_->waiters_mu);
    if (prev_) prev_->next_ = next_;
    else drain_->waiters = next_;
    if (next_) next_->prev_ = prev_;
    drain_ = nullptr;
}

void DrainWaiter::wake_all(const std::shared_ptr<GatewayDrain>& drain) {
    std::lock_guard lock(drain->waiters_mu);
    for (DrainWaiter* w = drain->waiters; w; w = w->next_) {
        // On the stream's loop, if it is still there: what its wait holds
        // belongs to that loop.
        asio::post(w->loop_, [drain, w, as = w->joined_as_] {
            // w may be gone by now, so it is only compared with the streams still listed, and the
            // number rules out a new stream at the same address. The lock held through
            // wake_by_cut() keeps the stream from leaving meanwhile; wake_by_cut() must therefore
            // not call leave() itself, as the mutex isn't recursive.
            std::lock_guard again(drain->waiters_mu);
            for (DrainWaiter* v = drain->waiters; v; v = v->next_)
                if (v == w && v->joined_as_ == as) return v->wake_by_cut();
        });
    }
}

asio::awaitable<DrainOutcome> drain_gateway(std::shared_ptr<GatewayDrain> drain, DrainSettings settings) {
    DrainOutcome outcome;
    if (!drain) co_return outcome;
    drain->refusing.store(true, std::memory_order_relaxed);
    if (co_await until_idle(*drain, std::chrono::steady_clock::now() + settings.limit, settings.poll)) co_return outcome;
    outcome.open_at_limit = drain->in_flight.load(std::memory_order_acquire);
    // Released: a stream woken below reads it on its own loop.
    drain->cutting.store(true, std::memory_order_release);
    DrainWaiter::wake_all(drain);
    (void)co_await until_idle(*drain, std::chrono::steady_clock::now() + settings.cut_grace, settings.poll);
    outcome.ended = drain->cut.load(std::memory_order_acquire);
    co_return outcome;
}

}  // namespace strell_core::serve
