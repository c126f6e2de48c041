#pragma once
// Whether one of this process's streams reaches a person at a terminal.

namespace strell_core::platform {

// True when the descriptor is a terminal and TERM doesn't name the dumb one:
// only then may output carry colours or cursor movement. A file, a pipe or a
// terminal that can't show them gets plain text.
bool is_interactive_terminal(int fd);

}  // namespace strell_core::platform
