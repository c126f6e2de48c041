#pragma once
// A cell holding the latest value of something and a version that counts
// replacements. Readers take a snapshot (a shared pointer to the immutable
// value, copied under a short lock); watchers wait for a version newer than
// the one they saw. Intermediate values a watcher was too slow to see are
// skipped: a watch carries state, not events.
//
//   Watch<StatusSnapshot> status(initial);
//   status.send(next);                                  // any thread
//   auto snap = co_await status.changed(seen.version);  // newer than `seen`
//
// Copies of a Watch share the cell. Closing it (its writer has stopped for
// good) keeps the last value readable and ends the waits of next().

#include "core/runtime/wait_queue.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace strell_core::runtime {

template <class T>
class Watch {
public:
    struct Snapshot {
        std::shared_ptr<const T> value;
        std::uint64_t version;

        const T& operator*() const { return *value; }
        const T* operator->() const { return value.get(); }
    };

    // Version 0 holds `initial`.
    explicit Watch(T initial) : st_(std::make_shared<State>(std::move(initial))) {}

    Snapshot snapshot() const {
        std::lock_guard lk(st_->mu);
        return {st_->value, st_->version};
    }
    // Takes the latest snapshot into `held` (empty, or taken from this cell)
    // unless it holds it already. A reader that keeps its snapshot from one
    // read to the next finds an unchanged value with one load, without the
    // lock and the shared count that every thread reading the cell would
    // otherwise take in turn.
    void refresh(Snapshot& held) const {
        if (held.value && held.version == st_->published.load(std::memory_order_acquire)) return;
        held = snapshot();
    }
    // A copy of the latest value.
    T get() const { return *snapshot().value; }
    std::uint64_t version() const {
        std::lock_guard lk(st_->mu);
        return st_->version;
    }

    // Replaces the value, bumps the version and wakes every watcher.
    void send(T value) const {
        std::shared_ptr<const T> next = std::make_shared<const T>(std::move(value));
        {
            std::lock_guard lk(st_->mu);
            st_->value.swap(next);
            ++st_->version;
            st_->published.store(st_->version, std::memory_order_release);
            st_->watchers.wake_all();
        }
        // The replaced value is released here, outside the lock.
    }

    // The latest snapshot once its version is newer than `seen`; at once when
    // it already is.
    boost::asio::awaitable<Snapshot> changed(std::uint64_t seen) const { return changed_impl(st_, seen); }

    // As changed(), but none once the cell is closed and holds nothing newer
    // than `seen`: a value sent before the close is still handed out first.
    boost::asio::awaitable<std::optional<Snapshot>> next(std::uint64_t seen) const { return next_impl(st_, seen); }

    // No further values will come: wakes every waiting next() (changed() waits
    // on). The value stays; send() after a close still replaces it.
    void close() const {
        std::lock_guard lk(st_->mu);
        st_->closed = true;
        st_->watchers.wake_all();
    }
    bool is_closed() const {
        std::lock_guard lk(st_->mu);
        return st_->closed;
    }

private:
    struct State {
        explicit State(T v) : value(std::make_shared<const T>(std::move(v))) {}
        std::mutex mu;
        std::shared_ptr<const T> value;
        std::uint64_t version = 0;
        // The version, for refresh() to read without the lock.
        std::atomic<std::uint64_t> published{0};
        bool closed = false;
        detail::WaitQueue watchers;
    };

    static boost::asio::awaitable<Snapshot> changed_impl(std::shared_ptr<State> st, std::uint64_t seen) {
        for (;;) {
            {
                std::lock_guard lk(st->mu);
                if (st->version > seen) co_return Snapshot{st->value, st->version};
            }
            if (co_await st->watchers.wait(st->mu, [&] { return st->version > seen; }) ==
                detail::WaitOutcome::woken_but_cancelled)
                detail::throw_aborted();
        }
    }

    static boost::asio::awaitable<std::optional<Snapshot>> next_impl(std::shared_ptr<State> st, std::uint64_t seen) {
        for (;;) {
            {
                std::lock_guard lk(st->mu);
                if (st->version > seen) co_return Snapshot{st->value, st->version};
                if (st->closed) co_return std::nullopt;
            }
            if (co_await st->watchers.wait(st->mu, [&] { return st->version > seen || st->closed; }) ==
                detail::WaitOutcome::woken_but_cancelled)
                detail::throw_aborted();
        }
    }

    std::shared_ptr<State> st_;
};

}  // namespace strell_core::runtime
