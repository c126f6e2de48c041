#pragma once
// Waits for an operation at most a given time, whatever the operation does
// with cancellation: it runs as a task of its own, and the waiter stops
// waiting at the limit. The task then finishes unobserved and its value is
// dropped (a session opened too late is closed by its own destructor).
//
//   std::optional<Answer> got = co_await finish_within("offers check", ask(), 10s);
//   if (!got) ... the limit passed first ...
//
// Racing with `||` is not enough for these: `||` waits for the loser to
// acknowledge its cancellation, which a call that ignores it never does.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/runtime/oneshot.hpp"
#include "core/runtime/spawn.hpp"

namespace strell_core::runtime {

namespace detail {

template <class T>
boost::asio::awaitable<void> deliver(boost::asio::awaitable<T> op, OneShotSender<T> out) {
    T value = co_await std::move(op);
    (void)out.send(std::move(value));
}

inline boost::asio::awaitable<bool> done_flag(boost::asio::awaitable<void> op) {
    co_await std::move(op);
    co_return true;
}

// Starts the operation as a task of its own; its value arrives on the
// receiver (none when it threw, which spawn logs).
template <class T>
OneShotReceiver<T> start_task(boost::asio::any_io_executor ex, std::string name, boost::asio::awaitable<T> op) {
    auto slot = oneshot<T>();
    spawn(ex, std::move(name), deliver<T>(std::move(op), std::move(slot.first)));
    return std::move(slot.second);
}

// The value when it arrives within `limit`. A receive the limit cuts short
// keeps the value for a later one. The caller awaits this at once.
template <class T>
boost::asio::awaitable<std::optional<T>> arrival_within(const OneShotReceiver<T>& result,
                                                        std::chrono::steady_clock::duration limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto arrived = result.recv();
    auto cut = timer.async_wait(boost::asio::use_awaitable);
    auto first = co_await (std::move(arrived) || std::move(cut));
    std::optional<T> out;
    if (first.index() == 0) out = std::move(std::get<0>(first));
    co_return out;
}

}  // namespace detail

template <class T>
boost::asio::awaitable<std::optional<T>> finish_within(std::string name, boost::asio::awaitable<T> op,
                                                       std::chrono::steady_clock::duration limit) {
    const auto ex = co_await boost::asio::this_coro::executor;
    OneShotReceiver<T> result = detail::start_task(ex, std::move(name), std::move(op));
    co_return co_await detail::arrival_within(result, limit);
}

// The operation's value, however long it takes; `on_slow` runs once when it
// hasn't come after `after`, so that a wait the user sits through is told.
// The operation runs as a task of its own, as in finish_within.
template <class T, class OnSlow>
boost::asio::awaitable<T> noting_slowness(std::string name, boost::asio::awaitable<T> op,
                                          std::chrono::steady_clock::duration after, OnSlow on_slow) {
    const auto ex = co_await boost::asio::this_coro::executor;
    OneShotReceiver<T> result = detail::start_task(ex, std::move(name), std::move(op));
    std::optional<T> value = co_await detail::arrival_within(result, after);
    if (!value) {
        on_slow();
        value = co_await result.recv();
    }
    if (!value) throw std::runtime_error("the task behind a slow wait ended without its value");
    co_return std::move(*value);
}

// For operations without a value: true when it finished in time.
inline boost::asio::awaitable<bool> finish_within(std::string name, boost::asio::awaitable<void> op,
                                                  std::chrono::steady_clock::duration limit) {
    std::optional<bool> done = co_await finish_within<bool>(std::move(name), detail::done_flag(std::move(op)), limit);
    co_return done.has_value();
}

}  // namespace strell_core::runtime
