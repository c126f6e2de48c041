#pragma once
// Reading the kernel's process table under /proc. Shared by the process
// lookups and the tree ending; every reader gives nothing for a process that
// has gone (or can't be read) rather than failing.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace strell_core::platform::procfs {

// The fields of /proc/<pid>/stat this program uses.
struct Stat {
    std::string comm;  // the kernel's name, at most 15 bytes
    char state = '?';  // 'R', 'S', 'Z' (ended, not waited for), ...
    pid_t ppid = 0;
    pid_t pgrp = 0;
    std::uint64_t start_ticks = 0;  // field 22: clock ticks after boot

    bool ended() const { return state == 'Z' || state == 'X' || state == 'x'; }
};

// Parses a stat line; the name may hold spaces and parentheses.
std::optional<Stat> parse_stat(std::string_view text);
std::optional<Stat> read_stat(pid_t pid);

// The ids of every process in the table, in no particular order.
std::vector<pid_t> list_pids();

// The NUL-separated argument list; nothing when it can't be read. Empty for
// kernel threads and ended processes.
std::optional<std::vector<std::string>> read_cmdline(pid_t pid);

// The environment the process started with ("NAME=value" each); nothing when
// it can't be read (another user's process).
std::optional<std::vector<std::string>> read_environ(pid_t pid);

// The real user id from /proc/<pid>/status.
std::optional<std::string> read_real_uid(pid_t pid);

// The target of /proc/<pid>/exe (often unreadable for other users' processes).
std::optional<std::string> read_exe(pid_t pid);

// A start time in whole seconds since 1970 from field 22. The boot time is
// read once per process, so values stay comparable within one run whatever
// the wall clock does meanwhile.
std::uint64_t start_seconds(std::uint64_t start_ticks);

// A parent link of every process: (pid, ppid), ended processes included.
struct Link {
    pid_t pid;
    pid_t ppid;
    pid_t pgrp;
    bool ended;
};
std::vector<Link> read_links();

// `root` and every process below it in `links` (root first).
std::vector<pid_t> descendants(const std::vector<Link>& links, pid_t root);

}  // namespace strell_core::platform::procfs
