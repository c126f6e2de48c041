#pragma once
// An awaitable whose value is already there: for a function that returns an
// awaitable without being a coroutine itself, when it has its answer at once.
//
//   asio::awaitable<Reply> route(Request r) {
//       if (!allowed(r)) return runtime::ready(refusal());
//       return handler.serve(std::move(r));
//   }

#include <boost/asio/awaitable.hpp>

namespace strell_core::runtime {

template <class T>
boost::asio::awaitable<T> ready(T value) {
    co_return value;
}

}  // namespace strell_core::runtime
