#pragma once
// Runs a piece of work until it ends or a token is cancelled.
//
// A plain `co_await (work || token.cancelled())` waits for a branch that
// succeeds: when the work throws, it goes on waiting for the token, which may
// be cancelled only at shutdown, and the failure surfaces only then. Here the
// work's exception reaches the caller as soon as it is thrown.
//
//   auto line = co_await runtime::unless_cancelled(read_line(reader), stop);
//   if (!line) co_return;  // cancelled

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/runtime/cancellation.hpp"

namespace strell_core::runtime {

namespace detail {

// The work's value, or none when it threw; the exception lands in `failure`.
// `failure` belongs to the caller, which awaits this at once.
template <class T>
boost::asio::awaitable<std::optional<T>> captured(boost::asio::awaitable<T> work, std::exception_ptr& failure) {
    std::optional<T> value;
    try {
        T done = co_await std::move(work);
        value.emplace(std::move(done));
    } catch (...) {
        failure = std::current_exception();
    }
    co_return std::move(value);
}

inline boost::asio::awaitable<bool> captured_void(boost::asio::awaitable<void> work, std::exception_ptr& failure) {
    try {
        co_await std::move(work);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return true;
}

}  // namespace detail

// The work's value, or none once `end` ended first (the work is then
// cancelled too). An exception of the work is rethrown at once.
template <class T>
    requires(!std::is_void_v<T>)
boost::asio::awaitable<std::optional<T>> unless_ended(boost::asio::awaitable<T> work,
                                                      boost::asio::awaitable<void> end) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::exception_ptr failure;
    auto guarded = detail::captured(std::move(work), failure);
    auto raced = co_await (std::move(guarded) || std::move(end));
    // A work cut short ends with the cancellation's own error, which is no
    // failure of the work.
    if (raced.index() != 0) co_return std::nullopt;
    if (failure) std::rethrow_exception(failure);
    co_return std::move(std::get<0>(raced));
}

// The work's value, or none once `stop` was cancelled first.
template <class T>
    requires(!std::is_void_v<T>)
boost::asio::awaitable<std::optional<T>> unless_cancelled(boost::asio::awaitable<T> work, CancellationToken stop) {
    std::optional<T> done = co_await unless_ended(std::move(work), stop.cancelled());
    co_return std::move(done);
}

// True when the work ended, false once `stop` was cancelled first.
inline boost::asio::awaitable<bool> unless_cancelled(boost::asio::awaitable<void> work, CancellationToken stop) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::exception_ptr failure;
    auto guarded = detail::captured_void(std::move(work), failure);
    auto raced = co_await (std::move(guarded) || stop.cancelled());
    if (raced.index() != 0) co_return false;
    if (failure) std::rethrow_exception(failure);
    co_return true;
}

}  // namespace strell_core::runtime
