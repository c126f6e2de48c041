#pragma once
// A wake-up signal that keeps one permit. notify_one wakes the longest
// waiter; with nobody waiting it leaves a permit that the next notified()
// takes at once. Permits don't add up: several notifies before a wait count
// as one.
//
// Copies of a Notify share the signal.

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace strell_core::runtime {

class Notify {
public:
    Notify();

    void notify_one() const;

    // Returns once notified; a cancelled wait leaves the notification for the
    // next waiter.
    boost::asio::awaitable<void> notified() const;

private:
    struct State;
    std::shared_ptr<State> st_;
};

}  // namespace strell_core::runtime
