#pragma once
// The agent's open session with Control's message routers, as the main loop
// and the shutdown use it: the seam between the agent and the device channel
// that implements it.
//
// These are the agent's own names (strell_core::daemon); they sit in a folder
// of their own so that the device channel includes them without the agent's
// implementation.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>

#include "core/runtime/channel.hpp"

namespace strell_core::daemon {

// One message of Control's command subscription, as its payload bytes.
struct CommandSample {
    std::string payload;
};
// The command subscription's queue as the loop sees it. It closes when the
// subscription ends.
using CommandReceiver = runtime::Receiver<CommandSample>;
inline constexpr std::size_t kCommandQueueCapacity = 100;

// Absent until the device channel opens a session.
class ControlLink {
public:
    virtual ~ControlLink() = default;
    // The command subscription's queue; taken once by the main loop.
    virtual std::optional<CommandReceiver> take_commands() = 0;
    // Reports the agent offline on the lifecycle key.
    virtual boost::asio::awaitable<void> publish_offline() = 0;
    // Closes the session.
    virtual boost::asio::awaitable<void> close() = 0;
};

}  // namespace strell_core::daemon
