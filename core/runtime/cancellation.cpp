#include "core/runtime/cancellation.hpp"

#include "core/runtime/wait_queue.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace strell_core::runtime {

struct CancellationToken::State {
    std::atomic<bool> cancelled{false};  // set under mu; read without it
    std::mutex mu;
    detail::WaitQueue waiters;
    // Children register here and are not kept alive by their parent; dead
    // entries are swept when the list has doubled since the last sweep. A
    // child keeps its parent alive instead, so a chain stays linked when a
    // middle token's handles are gone.
    std::vector<std::weak_ptr<State>> children;
    std::shared_ptr<State> parent;
    std::size_t sweep_at = 8;

    void cancel() {
        std::vector<std::weak_ptr<State>> to_cancel;
        {
            std::lock_guard lk(mu);
            if (cancelled.load(std::memory_order_relaxed)) return;
            cancelled.store(true, std::memory_order_release);
            waiters.wake_all();
            to_cancel.swap(children);
        }
        // Outside our lock: each child takes its own.
        for (auto& weak : to_cancel)
            if (auto c = weak.lock()) c->cancel();
    }

    static boost::asio::awaitable<void> wait(std::shared_ptr<State> st) {
        for (;;) {
            if (st->cancelled.load(std::memory_order_acquire)) co_return;
            if (co_await st->waiters.wait(st->mu, [&] { return st->cancelled.load(std::memory_order_relaxed); }) ==
                detail::WaitOutcome::woken_but_cancelled)
                detail::throw_aborted();
        }
    }
};

CancellationToken::CancellationToken() : st_(std::make_shared<State>()) {}
CancellationToken::CancellationToken(std::shared_ptr<State> st) : st_(std::move(st)) {}

void CancellationToken::cancel() const { st_->cancel(); }

bool CancellationToken::is_cancelled() const noexcept { return st_->cancelled.load(std::memory_order_acquire); }

boost::asio::awaitable<void> CancellationToken::cancelled() const { return State::wait(st_); }

CancellationToken CancellationToken::child() const {
    auto c = std::make_shared<State>();
    c->parent = st_;
    {
        std::lock_guard lk(st_->mu);
        if (!st_->cancelled.load(std::memory_order_relaxed)) {
            auto& list = st_->children;
            if (list.size() >= st_->sweep_at) {
                list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }),
                           list.end());
                st_->sweep_at = std::max<std::size_t>(8, list.size() * 2);
            }
            list.push_back(c);
            return CancellationToken(std::move(c));
        }
    }
    c->cancelled.store(true, std::memory_order_release);
    return CancellationToken(std::move(c));
}

}  // namespace strell_core::runtime
