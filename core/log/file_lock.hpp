#pragma once
// How the processes that append to a log file and the trim that cuts it keep
// out of each other's way: each batch is written under a shared flock, and
// the cut, from reading the file's length to writing its kept end back,
// under an exclusive one. Lines appended during a cut would otherwise land
// past the length it read and be emptied away with the rest, or land ahead
// of the trim marker. A file system without flock leaves both to go on
// unlocked, as before. Not for use outside core/log.

#include <sys/file.h>
#include <time.h>

#include <cerrno>

namespace strell_core::log::detail {

enum class FileHold { Append = LOCK_SH, Cut = LOCK_EX };

// Takes the hold, waiting for it unless `wait` is false. False when it
// wasn't had: not yet (without waiting), or not supported here.
inline bool hold_file(int fd, FileHold hold, bool wait = true) noexcept {
    const int op = static_cast<int>(hold) | (wait ? 0 : LOCK_NB);
    for (;;) {
        if (::flock(fd, op) == 0) return true;
        if (errno != EINTR) return false;
    }
}

inline void release_file(int fd) noexcept { (void)::flock(fd, LOCK_UN); }

// A millisecond's pause; safe in a signal handler.
inline void pause_a_millisecond() noexcept {
    timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
}

// Takes the hold if it can be had within `ms` milliseconds, trying once a
// millisecond; false when it wasn't, or isn't supported here. Safe in a
// signal handler.
inline bool hold_file_within(int fd, FileHold hold, int ms) noexcept {
    for (int i = 0;; ++i) {
        if (hold_file(fd, hold, false)) return true;
        if (errno != EWOULDBLOCK || i >= ms) return false;
        pause_a_millisecond();
    }
}

}  // namespace strell_core::log::detail
