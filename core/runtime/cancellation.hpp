#pragma once
// A cancellation token shared by the tasks it can stop. Cancelling is
// one-way and cancels every child token too; a child's own cancel leaves its
// parent alone.
//
// A task ends a wait early by racing it against cancelled():
//
//   using namespace boost::asio::experimental::awaitable_operators;
//   auto r = co_await (interval.tick() || token.cancelled());
//   if (r.index() == 1) co_return;  // cancelled
//
// Copies of a token share it.

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace strell_core::runtime {

class CancellationToken {
public:
    CancellationToken();

    // Cancels this token and its children; waking every cancelled() waiter.
    // Idempotent, callable from any thread.
    void cancel() const;
    bool is_cancelled() const noexcept;
    // Returns once the token is cancelled (at once when it already is).
    boost::asio::awaitable<void> cancelled() const;
    // A token cancelled with this one (already cancelled when this one is).
    CancellationToken child() const;

private:
    struct State;
    explicit CancellationToken(std::shared_ptr<State> st);
    std::shared_ptr<State> st_;
};

}  // namespace strell_core::runtime
