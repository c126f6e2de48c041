#pragma once
// The graphical session's display as this process's environment names it
// (WAYLAND_DISPLAY, else DISPLAY), and whether it can still be reached: its
// socket takes a connection. A display that was there and no longer is means
// the session has ended (a log-out), whatever still runs of it.

#include <cstdint>

namespace strell_core::platform {

enum class DisplayLook : std::uint8_t {
    // No display is named.
    none,
    // Its socket takes a connection, or it is one (a display across the
    // network) that can't be told without speaking its protocol.
    reachable,
    // Named, and nothing answers at its socket.
    gone,
};

// Looks now. Blocking, briefly: one local connection attempt.
DisplayLook look_at_display();

}  // namespace strell_core::platform
