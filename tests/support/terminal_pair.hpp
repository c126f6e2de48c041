#pragma once
// A pseudo-terminal for tests of what a program shows on a terminal: the
// program writes to `terminal`, the test reads what it showed from `master`.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <optional>

namespace strell_test_support {

struct TerminalPair {
    int master = -1;
    int terminal = -1;
};

// Both ends open and the window `columns` wide; none when the system has no
// pseudo-terminals to give.
inline std::optional<TerminalPair> open_terminal_pair(unsigned short columns = 80) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) return std::nullopt;
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        ::close(master);
        return std::nullopt;
    }
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    if (terminal < 0) {
        ::close(master);
        return std::nullopt;
    }
    winsize size{};
    size.ws_col = columns;
    size.ws_row = 24;
    ::ioctl(terminal, TIOCSWINSZ, &size);
    return TerminalPair{master, terminal};
}

}  // namespace strell_test_support
