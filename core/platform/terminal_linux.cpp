/*
 * Checks the descriptor first, then TERM; an unset TERM still counts as interactive.
 */
#include "core/platform/terminal.hpp"

#include <unistd.h>

#include "core/platform/env.hpp"

namespace strell_core::platform {

bool is_interactive_terminal(int fd) {
    if (::isatty(fd) != 1) return false;
    return env_var("TERM") != "dumb";
}

}  // namespace strell_core::platform
