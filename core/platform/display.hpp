#pragma once
// The graphical session's display as this process's environment names it
// (WAYLAND_DISPLAY, else DISPLAY), and whether a window can still be opened on
// it: a Wayland compositor whose socket takes a connection, or an X server
// that answers the start of the X11 connection setup (on its local socket,
// or across the network for a forwarded display). A display that is named
// and doesn't answer is gone: the session has ended (a log-out), or the
// `ssh -X` that forwarded it; whatever still runs of it, no window opens
// there, so the program says what it says without a display rather than
// make a data root and fail in the window toolkit.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace strell_core::platform {

enum class DisplayLook : std::uint8_t {
    // No display is named.
    none,
    // One of them answers, or it can't be told (a Wayland name without the
    // runtime folder it lies in).
    reachable,
    // Named, and nothing answers.
    gone,
};

struct DisplaySettings {
    // How long a display's server may take to take the connection and answer.
    std::chrono::milliseconds limit{2'000};
};

// Looks now. Blocking, briefly: a connection to each named display, and for
// an X server the first byte of its answer.
DisplayLook look_at_display(const DisplaySettings& settings = {});

// Where an X display's server listens: a socket of this computer
// ("/tmp/.X11-unix/X0", tried in the abstract namespace first) or a host and
// TCP port (6000 + the display's number). None for a text that names no
// display ("", ":x", "host").
struct XDisplayPlace {
    std::string unix_socket;  // empty for TCP
    std::string host;
    unsigned port = 0;
    friend bool operator==(const XDisplayPlace&, const XDisplayPlace&) = default;
};
std::optional<XDisplayPlace> x_display_place(std::string_view display);

}  // namespace strell_core::platform
