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

}  // namespace detail

template <class T>
boost::asio::awaitable<std::optional<T>> finish_within(std::string name, boost::asio::awaitable<T> op,
                                                       std::chrono::steady_clock::duration limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto ex = co_await boost::asio::this_coro::executor;
    auto slot = oneshot<T>();
    OneShotReceiver<T> result = std::move(slot.second);
    spawn(ex, std::move(name), detail::deliver<T>(std::move(op), std::move(slot.first)));
    boost::asio::steady_timer timer(ex, limit);
    auto arrived = result.recv();
    auto cut = timer.async_wait(boost::asio::use_awaitable);
    auto first = co_await (std::move(arrived) || std::move(cut));
    std::optional<T> out;
    if (first.index() == 0) out = std::move(std::get<0>(first));
    co_return out;
}

// For operations without a value: true when it finished in time.
inline boost::asio::awaitable<bool> finish_within(std::string name, boost::asio::awaitable<void> op,
                                                  std::chrono::steady_clock::duration limit) {
    std::optional<bool> done = co_await finish_within<bool>(std::move(name), detail::done_flag(std::move(op)), limit);
    co_return done.has_value();
}

}  // namespace strell_core::runtime
