#pragma once
// The control session's link and command queue under the agent's own names.

#include "core/transport/control_link.hpp"

namespace strell_core::daemon {

using transport::CommandReceiver;
using transport::CommandSample;
using transport::CommandSender;
using transport::ControlLink;
using transport::kCommandQueueCapacity;

}  // namespace strell_core::daemon
