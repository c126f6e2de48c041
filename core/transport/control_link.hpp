#pragma once
// The agent's open session with Control's message routers, as the main loop,
// the publishers and the shutdown use it: the seam between the agent and the
// Zenoh client that implements it.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/base/result.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/notify.hpp"

namespace strell_core::transport {

// One message of Control's command subscription, as its payload bytes.
struct CommandSample {
    std::string payload;
};
// The command subscription's queue as the loop sees it. It closes when the
// subscription ends.
using CommandReceiver = runtime::Receiver<CommandSample>;
using CommandSender = runtime::Sender<CommandSample>;
inline constexpr std::size_t kCommandQueueCapacity = 100;

// One open session. Shared by the loop and every publication that is under
// way; safe to use from any task.
class ControlLink {
public:
    virtual ~ControlLink() = default;
    // Whether the session reaches one of Control's routers at this moment;
    // answers at once, without waiting on the network.
    virtual bool has_router() const = 0;
    // Publishes one sample on `key`; the error is the client's text (an
    // invalid key expression among them).
    virtual boost::asio::awaitable<Expected<void, std::string>> put(std::string key, std::string payload) = 0;
    // Closes the session (the client bounds it itself).
    virtual boost::asio::awaitable<void> close() = 0;
    // The links the session has opened: 1 once open, one more each time the
    // client opened a lost link again while keeping the session.
    virtual std::uint64_t links_opened() const { return 1; }
    // Woken each time a lost link is opened again.
    virtual void notify_on_link(runtime::Notify waker) { (void)waker; }
};

}  // namespace strell_core::transport
